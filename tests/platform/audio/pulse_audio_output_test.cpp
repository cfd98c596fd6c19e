// SPDX-License-Identifier: GPL-3.0-or-later
// The output on real sound servers, PulseAudio and PipeWire's pulse server
// each, started by the test with a null sink whose monitor it records.

#include "platform/audio/pulse_audio_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "platform/audio/offline_audio_output.h"
#include "tests/support/manual_executor.h"
#include "tests/support/monitor_recorder.h"
#include "tests/support/private_pulse_server.h"
#include "tests/support/wait.h"

namespace varnelo {
namespace {

using namespace std::chrono_literals;
using platform::OutputPart;
using platform::PulseAudioOutput;
using platform::SoundUrgency;
using test::MonitorRecorder;
using test::SoundServer;
using test::waitUntil;

constexpr double kRate = 44100.0;
// A click's first 30 ms, where its head would go missing.
constexpr std::size_t kHeadFrames = 1323;

// Root mean square of `frames` frames of one channel from `from` on.
double rms(const std::vector<float>& interleaved, std::size_t channel, std::size_t from,
           std::size_t frames) {
    double sum = 0;
    for (std::size_t i = from; i < from + frames; ++i) {
        const double v = interleaved[2 * i + channel];
        sum += v * v;
    }
    return std::sqrt(sum / static_cast<double>(frames));
}

// The first frame at or after `from` louder than `level`, or the end.
std::size_t onsetFrom(const std::vector<float>& interleaved, std::size_t from, float level) {
    const std::size_t frames = interleaved.size() / 2;
    for (std::size_t i = from; i < frames; ++i) {
        if (std::abs(interleaved[2 * i]) > level) return i;
    }
    return frames;
}

class OnSoundServer : public ::testing::TestWithParam<SoundServer> {
  protected:
    void SetUp() override {
        if (!test::soundServerInstalled(GetParam())) {
            GTEST_SKIP() << test::soundServerName(GetParam()) << " is not installed";
        }
        server_ = std::make_unique<test::PrivatePulseServer>(GetParam());
        ASSERT_TRUE(server_->running()) << test::soundServerName(GetParam())
                                        << " did not come up: " << server_->failure() << "\n"
                                        << server_->logs();
    }

    void TearDown() override { server_.reset(); }

    // Starts recording the null sink's monitor; it settles the sink's
    // latency first (an idle null sink sleeps with a long one).
    std::unique_ptr<MonitorRecorder> record() {
        auto recorder = std::make_unique<MonitorRecorder>();
        EXPECT_TRUE(recorder->ok()) << "the monitor could not be recorded";
        waitUntil([&] { return recorder->frames() > 44100 / 2; });
        return recorder;
    }

    // Waits until the recording holds `seconds` more.
    static void recordFor(MonitorRecorder& recorder, double seconds) {
        const std::uint64_t until = recorder.frames() + static_cast<std::uint64_t>(seconds * kRate);
        ASSERT_TRUE(waitUntil([&] { return recorder.frames() >= until; }, 20s));
    }

    std::unique_ptr<test::PrivatePulseServer> server_;
};

// A source whose clicks are a known waveform: a 1 kHz tone falling at 100
// a second, with a sharp first frame. A click queued before a render
// starts at that render's first frame; the music is silence.
class ClickSource final : public platform::AudioRenderSource {
  public:
    static float clickAt(std::size_t frame) {
        const double t = static_cast<double>(frame) / kRate;
        return static_cast<float>(0.3 * std::exp(-100.0 * t) *
                                  std::cos(2.0 * 3.14159265358979 * 1000.0 * t));
    }

    void queueClick() { queued_.fetch_add(1, std::memory_order_release); }

    void renderOutput(float* const* channels, std::uint32_t channelCount,
                      std::uint32_t frameCount) override {
        renderPart(OutputPart::clicks, channels, channelCount, frameCount);
    }

    void renderPart(OutputPart part, float* const* channels, std::uint32_t channelCount,
                    std::uint32_t frameCount) override {
        for (std::uint32_t c = 0; c < channelCount; ++c) std::fill_n(channels[c], frameCount, 0.0f);
        if (part != OutputPart::clicks) return;
        const std::uint64_t queued = queued_.load(std::memory_order_acquire);
        if (queued != started_) {
            started_ = queued;
            age_ = 0;
        }
        for (std::uint32_t i = 0; i < frameCount && age_ < kLength; ++i, ++age_) {
            for (std::uint32_t c = 0; c < channelCount; ++c) channels[c][i] = clickAt(age_);
        }
    }

    static constexpr std::size_t kLength = 8820;

  private:
    std::atomic<std::uint64_t> queued_{0};
    std::uint64_t started_ = 0;  // render thread
    std::size_t age_ = kLength;  // render thread
};

TEST_P(OnSoundServer, AClickAfterARestIsHeardWholeAndOneWhileTheStreamPlaysToo) {
    auto recorder = record();
    ClickSource source;
    PulseAudioOutput output({.restAfter = 300ms, .deepRestAfter = 1500ms});
    const auto error = output.start(source);
    ASSERT_FALSE(error.has_value()) << *error;

    // Clicks in turn on a stream that rests deeply (rounds 0, 4), one that
    // rests with its short latency kept (2, 6), and one that plays (odd).
    constexpr int kRounds = 8;
    const auto what = [](int round) {
        return round % 2 == 1   ? "while playing"
               : round % 4 == 0 ? "after a deep rest"
                                : "after a rest";
    };
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(what(round));
        if (round % 2 == 0) {
            ASSERT_TRUE(waitUntil([&] { return output.isCorked(OutputPart::clicks); }))
                << "the clicks' stream never rested";
        }
        if (round % 4 == 0) {
            ASSERT_TRUE(waitUntil([&] { return output.restsDeeply(); }))
                << "the clicks' stream never rested deeply";
        } else {
            EXPECT_FALSE(output.restsDeeply());
        }
        const std::uint64_t written = output.clicksWritten();
        source.queueClick();
        output.wake(OutputPart::clicks, SoundUrgency::prompt);
        ASSERT_TRUE(waitUntil([&] { return output.clicksWritten() > written; }))
            << "the click was never written";
        EXPECT_FALSE(output.isCorked(OutputPart::clicks));
        EXPECT_FALSE(output.restsDeeply());
        recordFor(*recorder, 0.25);
    }
    output.stop();
    recorder->stop();

    const std::vector<float>& samples = recorder->samples();
    std::vector<float> click(2 * kHeadFrames);
    for (std::size_t i = 0; i < kHeadFrames; ++i)
        click[2 * i] = click[2 * i + 1] = ClickSource::clickAt(i);
    const double rendered = rms(click, 0, 0, kHeadFrames);
    std::size_t from = 0;
    int judged = 0;
    std::printf("%s: the first 30 ms of each click at the sink, of its rendered level:",
                test::soundServerName(GetParam()));
    for (int round = 0; round < kRounds; ++round) {
        const std::size_t onset = onsetFrom(samples, from, 0.01f);
        ASSERT_LT(onset + kHeadFrames, samples.size() / 2) << "click " << round << " was not heard";
        from = onset + static_cast<std::size_t>(0.15 * kRate);
        // Only a stretch the recorder took whole is judged.
        const double missing = recorder->missingMs(onset - 2205, onset + kHeadFrames);
        const double heard = rms(samples, 0, onset, kHeadFrames);
        std::printf(" %.3f%s", heard / rendered, missing > 1.0 ? " (not whole)" : "");
        if (missing > 1.0) continue;
        ++judged;
        // The click falls fast: had even its first half millisecond gone
        // missing, its first 30 ms would be 5 % quieter.
        EXPECT_NEAR(heard, rendered, 0.05 * rendered) << "click " << round << ", " << what(round);
    }
    std::printf("\n");
    EXPECT_GE(judged, kRounds / 2) << "too few clicks were recorded whole to judge";
}

// The engine with its graph alone, on `output` (the sound device when
// empty): its main thread never runs here, so no timer, metronome or key
// monitor plays along.
class GraphOnlyEngine {
  public:
    explicit GraphOnlyEngine(platform::AudioOutputFactory output = {}) {
        engine::EngineDependencies dependencies;
        dependencies.audioOutput = std::move(output);
        dependencies.mainQueue = &mainThread_;
        dependencies.canObserveKeys = [] { return true; };
        engine_ = std::make_shared<engine::Engine>(std::move(dependencies));
    }
    ~GraphOnlyEngine() { engine_->stop(); }

    std::shared_ptr<const synth::AudioError> start() { return engine_->start().error; }
    void stop() { engine_->stop(); }
    engine::Engine& engine() { return *engine_; }

  private:
    test::ManualExecutor mainThread_;  // outlives the engine: its steps hold it
    std::shared_ptr<engine::Engine> engine_;
};

// A click and a soft sine note, as the engine plays them.
void triggerClick(engine::Engine& engine) {
    engine.triggerNoteWithFrequency(0.0, 0.22f, 0.2, 0, 220.0f, true);
}
void triggerNoteWithFrequency(engine::Engine& engine) {
    engine.triggerNoteWithFrequency(440.0, 0.3f, 1.5, 2, 2.0f, false);
}

// What the graph makes of one of them, rendered offline.
std::vector<float> offlineRendering(void (*trigger)(engine::Engine&), std::size_t frames) {
    auto output = std::make_shared<platform::OfflineAudioOutput>();
    GraphOnlyEngine graph([output] { return output; });
    EXPECT_EQ(graph.start(), nullptr);
    trigger(graph.engine());
    std::vector<float> left(frames), right(frames), interleaved(2 * frames);
    for (std::size_t done = 0; done < frames; done += 512) {
        float* channels[2] = {left.data() + done, right.data() + done};
        output->render(channels, 2,
                       static_cast<std::uint32_t>(std::min<std::size_t>(512, frames - done)));
    }
    for (std::size_t i = 0; i < frames; ++i) {
        interleaved[2 * i] = left[i];
        interleaved[2 * i + 1] = right[i];
    }
    graph.stop();
    return interleaved;
}

// The engine's graph on the default device: the click on its stream and
// the note on the music's, each at the level the same graph renders
// offline, and silence before them.
TEST_P(OnSoundServer, TheEnginesClickAndNoteArriveAtTheirRenderedLevels) {
    auto recorder = record();
    GraphOnlyEngine graph;
    const auto error = graph.start();
    ASSERT_EQ(error, nullptr) << error->localizedDescription();
    recordFor(*recorder, 0.5);
    const std::uint64_t quietUntil = recorder->frames();
    triggerClick(graph.engine());
    recordFor(*recorder, 0.5);
    triggerNoteWithFrequency(graph.engine());
    recordFor(*recorder, 2.0);
    graph.stop();
    recorder->stop();
    const std::vector<float>& samples = recorder->samples();

    EXPECT_LT(rms(samples, 0, 0, quietUntil), 1e-5) << "sound before anything was played";
    const std::size_t clickOnset = onsetFrom(samples, quietUntil, 1e-3f);
    ASSERT_LT(clickOnset + 44100 / 2, samples.size() / 2) << "the click never reached the device";
    const std::size_t noteOnset = onsetFrom(samples, clickOnset + 44100 / 4, 1e-3f);
    ASSERT_LT(noteOnset + 44100, samples.size() / 2) << "the note never reached the device";

    const std::vector<float> click = offlineRendering(&triggerClick, 44100 / 4);
    const std::vector<float> note = offlineRendering(&triggerNoteWithFrequency, 44100);
    for (std::size_t channel : {0u, 1u}) {
        // The click's noise is drawn afresh each time: its level over 30 ms
        // varies by a few per cent.
        const double heardClick = rms(samples, channel, clickOnset, kHeadFrames);
        const double renderedClick = rms(click, channel, 0, kHeadFrames);
        // Over the second after the note's onset the room joins in at a
        // level of the same order (the reverb's slowly swaying loops make its
        // exact answer depend on when a note comes).
        const double heardNote = rms(samples, channel, noteOnset, 44100);
        const double renderedNote = rms(note, channel, 0, 44100);
        std::printf(
            "channel %zu: click %.4f heard, %.4f rendered; note %.4f heard, %.4f rendered\n",
            channel, heardClick, renderedClick, heardNote, renderedNote);
        EXPECT_NEAR(heardClick, renderedClick, 0.15 * renderedClick);
        EXPECT_GT(heardNote, renderedNote / 3.0);
        EXPECT_LT(heardNote, renderedNote * 3.0);
    }
}

struct PlaybackStream {
    int index = -1;
    std::string name;
    bool corked = false;
};

// The server's playback streams, as a mixer lists them.
std::vector<PlaybackStream> playbackStreams() {
    std::vector<PlaybackStream> streams;
    FILE* pipe = ::popen("LC_ALL=C pactl list sink-inputs 2>/dev/null", "r");
    if (pipe == nullptr) return streams;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        const std::string text = line;
        if (text.rfind("Sink Input #", 0) == 0) {
            streams.push_back({std::atoi(text.c_str() + 12), {}, false});
        } else if (!streams.empty() && text.find("Corked: yes") != std::string::npos) {
            streams.back().corked = true;
        } else if (!streams.empty() && text.find("media.name = \"") != std::string::npos) {
            const std::size_t at = text.find('"') + 1;
            streams.back().name = text.substr(at, text.rfind('"') - at);
        }
    }
    ::pclose(pipe);
    return streams;
}

// What pactl says of them, for a failure's message.
std::string sinkInputs() {
    std::string text;
    FILE* pipe = ::popen("LC_ALL=C pactl list sink-inputs 2>&1", "r");
    if (pipe == nullptr) return text;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) text += line;
    ::pclose(pipe);
    return text;
}

// The stream of that name, when there is one.
std::optional<PlaybackStream> streamNamed(const std::string& name) {
    for (const auto& s : playbackStreams()) {
        if (s.name == name) return s;
    }
    return std::nullopt;
}

TEST_P(OnSoundServer, BothStreamsRestCorkedAndAClickWakesTheClicksAlone) {
    GraphOnlyEngine graph;
    const auto error = graph.start();
    ASSERT_EQ(error, nullptr) << error->localizedDescription();

    // Nobody has typed: both rest once their first two seconds are over.
    std::optional<PlaybackStream> clicks, music;
    ASSERT_TRUE(waitUntil([&] {
        clicks = streamNamed("Key clicks");
        music = streamNamed("Music");
        return clicks && music && clicks->corked && music->corked;
    })) << "the streams never rested:\n"
        << sinkInputs();

    // A click wakes its own stream, the same one, which keeps its place in
    // the user's mixer; the music's stays corked.
    triggerClick(graph.engine());
    ASSERT_TRUE(waitUntil([&] {
        const auto now = streamNamed("Key clicks");
        return now && !now->corked;
    })) << "the click did not wake its stream";
    EXPECT_EQ(streamNamed("Key clicks")->index, clicks->index);
    EXPECT_TRUE(streamNamed("Music")->corked);
    // And it rests again.
    EXPECT_TRUE(waitUntil([&] {
        const auto now = streamNamed("Key clicks");
        return now && now->corked;
    })) << "the clicks' stream never rested again";

    graph.stop();
    EXPECT_TRUE(waitUntil([] { return playbackStreams().empty(); }, 5s));
}

// Stopping the engine holds the command queue: Start, getEngineStatus and
// quit wait behind it. Closing the streams must not wait for the server to
// play out what they hold.
TEST_P(OnSoundServer, StoppingDoesNotWaitForTheServerToPlayOutItsBuffer) {
    GraphOnlyEngine graph;
    double slowest = 0.0;
    for (int round = 0; round < 4; ++round) {
        const auto error = graph.start();
        ASSERT_EQ(error, nullptr) << error->localizedDescription();
        // Half the rounds stop while a note plays.
        if (round % 2 == 0) {
            triggerClick(graph.engine());
            triggerNoteWithFrequency(graph.engine());
        }
        const auto before = std::chrono::steady_clock::now();
        graph.stop();
        slowest = std::max(slowest, std::chrono::duration<double, std::milli>(
                                        std::chrono::steady_clock::now() - before)
                                        .count());
    }
    std::printf("the slowest of 4 stops: %.1f ms\n", slowest);
    // Far above the milliseconds a stop takes, far below the seconds a
    // drain does: this holds on a busy machine too.
    EXPECT_LT(slowest, 500.0);
}

// The sound server dies while the user types and comes back: the presses
// made meanwhile had their moment while nothing played. They must not
// burst out together when the streams play again; the next press is heard
// as usual.
TEST_P(OnSoundServer, PressesMadeWhileTheServerWasDownDoNotBurstOutWhenItReturns) {
    GraphOnlyEngine graph;
    const auto error = graph.start();
    ASSERT_EQ(error, nullptr) << error->localizedDescription();
    ASSERT_TRUE(waitUntil([] { return streamNamed("Key clicks").has_value(); }));

    server_->kill();
    for (int press = 0; press < 40; ++press) triggerClick(graph.engine());
    ASSERT_TRUE(server_->restart());
    auto recorder = record();
    // Both streams come back (tried again twice a second).
    ASSERT_TRUE(waitUntil([] {
        return streamNamed("Key clicks").has_value() && streamNamed("Music").has_value();
    })) << "the streams did not come back";
    recordFor(*recorder, 0.3);
    triggerClick(graph.engine());
    recordFor(*recorder, 0.5);
    graph.stop();
    recorder->stop();

    float peak = 0.0f;
    for (float v : recorder->samples()) peak = std::max(peak, std::abs(v));
    // One click can never pass its amplitude times the mixer's quarter,
    // 0.22 × 0.25 = 0.055: that is the press made after the return. The
    // sixteen held back while the server was down, all starting together,
    // would go far beyond it.
    std::printf("the loudest sample after the return: %.3f\n", peak);
    EXPECT_GT(peak, 0.01f) << "the press after the return was not heard";
    EXPECT_LT(peak, 0.06f) << "the presses made while the server was down burst out";
}

INSTANTIATE_TEST_SUITE_P(Servers, OnSoundServer,
                         ::testing::Values(SoundServer::pulseaudio, SoundServer::pipewire),
                         [](const ::testing::TestParamInfo<SoundServer>& server) {
                             return std::string(test::soundServerName(server.param));
                         });

}  // namespace
}  // namespace varnelo
