#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/varnelo_manager.h"
#include "platform/audio/offline_audio_output.h"
#include "platform/audio/pulse_audio_output.h"
#include "platform/audio/resting_audio_output.h"
#include "tests/support/private_pulse_server.h"

extern char** environ;

namespace varnelo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string dirs = path;
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        if (::access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

pid_t spawn(const std::vector<std::string>& args, const fs::path& log) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void endProcess(pid_t pid, int signal) {
    if (pid <= 0) return;
    ::kill(pid, signal);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// A private PulseAudio daemon with one null sink, in a fresh runtime
// directory, for the length of one test.
class PulseAudioNullSink : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!onPath("pulseaudio") || !onPath("parecord")) {
            GTEST_SKIP() << "pulseaudio or parecord is not installed";
        }
        // The application's own choice of device: a server answers, so the
        // server's own client library.
        const char* old = std::getenv("SDL_AUDIODRIVER");
        if (old != nullptr) savedDriver_ = old;
        ::unsetenv("SDL_AUDIODRIVER");
        pulse_ = std::make_unique<test::PrivatePulseServer>();
        ASSERT_TRUE(pulse_->running()) << "the PulseAudio daemon did not come up";
        root_ = pulse_->root();
    }

    void TearDown() override {
        endProcess(recorder_, SIGINT);
        pulse_.reset();
        if (savedDriver_)
            ::setenv("SDL_AUDIODRIVER", savedDriver_->c_str(), 1);
        else
            ::unsetenv("SDL_AUDIODRIVER");
    }

    // Records the null sink's monitor as raw float32 stereo.
    void startRecording() {
        recorder_ = spawn(
            {"parecord", "-d", "nullsink.monitor", "--raw", "--format=float32le", "--rate=44100",
             "--channels=2", "--latency-msec=20", (root_ / "monitor.raw").string()},
            root_ / "parecord.log");
        ASSERT_GT(recorder_, 0);
    }

    std::vector<float> stopRecording() {
        endProcess(recorder_, SIGINT);
        recorder_ = -1;
        std::ifstream in(root_ / "monitor.raw", std::ios::binary);
        std::vector<float> samples;
        float value;
        while (in.read(reinterpret_cast<char*>(&value), sizeof value)) samples.push_back(value);
        return samples;
    }

    std::unique_ptr<test::PrivatePulseServer> pulse_;
    fs::path root_;
    pid_t recorder_ = -1;
    std::optional<std::string> savedDriver_;
};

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

// A click and a soft sine note, triggered together on a fresh module. The
// click first: it asks for the short period. A note alone, with nobody
// typing, may start the stream with the long period, and a click that
// comes after it drops what that period queued (the note's start), as it
// does for any music at rest; on a loaded machine the click can be that
// late.
void triggerNotes(engine::VarneloManager& manager) {
    manager.triggerNoteWithFrequency(0.0, 0.22f, 0.2, 0, 220.0f, true);
    manager.triggerNoteWithFrequency(440.0, 0.3f, 1.5, 2, 2.0f, false);
}

// What the graph makes of those notes, rendered offline: the level the
// device should carry.
std::vector<float> offlineRendering(std::size_t frames) {
    auto output = std::make_shared<platform::OfflineAudioOutput>();
    engine::VarneloManagerDependencies dependencies;
    dependencies.audioOutput = [output] { return output; };
    auto manager = std::make_shared<engine::VarneloManager>(std::move(dependencies));
    EXPECT_EQ(manager->buildAndStartAudioGraph(), nullptr);
    triggerNotes(*manager);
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
    manager->tearDownAudioGraph();
    return interleaved;
}

TEST_F(PulseAudioNullSink, PlaysTheNotesOnTheDeviceAndSilenceBeforeThem) {
    startRecording();
    // An idle null sink sleeps with a long latency; let the recorder settle.
    std::this_thread::sleep_for(2s);

    // The module's graph on the default device, which is the null sink.
    auto manager = std::make_shared<engine::VarneloManager>();
    const auto error = manager->buildAndStartAudioGraph();
    ASSERT_EQ(error, nullptr) << error->localizedDescription();
    std::this_thread::sleep_for(1s);
    triggerNotes(*manager);
    std::this_thread::sleep_for(1500ms);
    manager->tearDownAudioGraph();
    std::this_thread::sleep_for(300ms);
    const std::vector<float> samples = stopRecording();

    const std::size_t frames = samples.size() / 2;
    ASSERT_GT(frames, 44100u * 2) << "the recording is too short";
    std::size_t onset = frames;
    for (std::size_t i = 0; i < frames; ++i) {
        if (std::abs(samples[2 * i]) > 1e-3f) {
            onset = i;
            break;
        }
    }
    ASSERT_LT(onset, frames) << "the notes never reached the device";
    // Silent before the notes: the graph ran for a second before they were
    // triggered, and at least half of that is on the recording.
    ASSERT_GT(onset, 44100u / 2);
    EXPECT_LT(rms(samples, 0, 0, onset), 1e-5);
    EXPECT_LT(rms(samples, 1, 0, onset), 1e-5);

    // Not silent where they were triggered. Until the reverb's pre-delay
    // has passed, the output is the dry share of the note and the click,
    // which the same graph rendered offline matches closely; over the
    // second after the onset, the room joins in at a level of the same order
    // (the reverb's slowly swaying loops make its exact answer depend on
    // when a note comes).
    ASSERT_GT(frames, onset + 44100u);
    const std::vector<float> expected = offlineRendering(44100);
    for (std::size_t channel : {0u, 1u}) {
        const double heardDry = rms(samples, channel, onset, 1300);
        const double renderedDry = rms(expected, channel, 0, 1300);
        const double heard = rms(samples, channel, onset, 44100);
        const double rendered = rms(expected, channel, 0, 44100);
        std::printf(
            "channel %zu: onset at %.3f s; first 29 ms RMS %.4f heard, %.4f rendered; "
            "first second %.4f heard, %.4f rendered\n",
            channel, onset / 44100.0, heardDry, renderedDry, heard, rendered);
        EXPECT_NEAR(heardDry, renderedDry, 0.15 * renderedDry);
        EXPECT_GT(heard, rendered / 3.0);
        EXPECT_LT(heard, rendered * 3.0);
    }
}

// Stopping the engine holds the command queue: Start, getEngineStatus and
// quit wait behind it. Closing the stream must not wait for the server to
// play out what it holds (an idle sink holds up to two seconds).
TEST_F(PulseAudioNullSink, StoppingTheGraphDoesNotWaitForTheServerToPlayOutItsBuffer) {
    auto manager = std::make_shared<engine::VarneloManager>();
    double slowest = 0.0;
    for (int round = 0; round < 4; ++round) {
        const auto error = manager->buildAndStartAudioGraph();
        ASSERT_EQ(error, nullptr) << error->localizedDescription();
        // Half the rounds stop while a note plays, half while the stream rests.
        if (round % 2 == 0) triggerNotes(*manager);
        std::this_thread::sleep_for(300ms);
        const auto before = std::chrono::steady_clock::now();
        manager->tearDownAudioGraph();
        slowest = std::max(slowest, std::chrono::duration<double, std::milli>(
                                        std::chrono::steady_clock::now() - before)
                                        .count());
    }
    std::printf("the slowest of 4 stops: %.1f ms\n", slowest);
    // Far above the tens of milliseconds a stop takes, far below the
    // seconds a drain does: this holds on a busy machine too.
    EXPECT_LT(slowest, 500.0);
}

struct PlaybackStream {
    int index = -1;
    bool corked = false;
};

// The server's playback streams: our device's openings.
std::vector<PlaybackStream> playbackStreams() {
    std::vector<PlaybackStream> streams;
    FILE* pipe = ::popen("LC_ALL=C pactl list sink-inputs 2>/dev/null", "r");
    if (pipe == nullptr) return streams;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        const std::string text = line;
        if (text.rfind("Sink Input #", 0) == 0) {
            streams.push_back({std::atoi(text.c_str() + 12), false});
        } else if (!streams.empty() && text.find("Corked: yes") != std::string::npos) {
            streams.back().corked = true;
        }
    }
    ::pclose(pipe);
    return streams;
}

// Waits until the server has exactly one playback stream, corked or not as
// asked, and returns its index (-1 if that never happens).
int oneStream(bool corked, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const std::vector<PlaybackStream> streams = playbackStreams();
        if (streams.size() == 1 && streams[0].corked == corked) return streams[0].index;
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(20ms);
    }
}

TEST_F(PulseAudioNullSink, AClickUncorksTheRestingStreamAndSilenceCorksTheSameStreamAgain) {
    if (!onPath("pactl")) GTEST_SKIP() << "pactl is not installed";
    startRecording();
    std::this_thread::sleep_for(2s);

    // The stream starts corked: nobody has typed yet.
    auto manager = std::make_shared<engine::VarneloManager>();
    const auto error = manager->buildAndStartAudioGraph();
    ASSERT_EQ(error, nullptr) << error->localizedDescription();
    const int resting = oneStream(/*corked=*/true, 5s);
    ASSERT_GE(resting, 0);

    // A click uncorks it, and is heard.
    manager->triggerNoteWithFrequency(0.0, 0.22f, 0.2, 0, 220.0f, true);
    EXPECT_EQ(oneStream(/*corked=*/false, 2s), resting) << "the click did not uncork the stream";
    // Two seconds after the click has faded, corked again: the same stream,
    // which keeps its place in the user's mixer.
    EXPECT_EQ(oneStream(/*corked=*/true, 6s), resting) << "the stream never rested again";
    manager->tearDownAudioGraph();
    std::this_thread::sleep_for(300ms);
    const std::vector<float> samples = stopRecording();

    float peak = 0.0f;
    for (float v : samples) peak = std::max(peak, std::abs(v));
    EXPECT_GT(peak, 0.01f) << "the click never reached the device";
    EXPECT_TRUE(playbackStreams().empty());
}

// Notes, on the render thread, how long after it was queued each sound
// was first rendered, and renders it loud for that one pull.
class StampingSource final : public platform::AudioRenderSource {
  public:
    std::atomic<std::int64_t> queuedAt{0};  // steady-clock ns; set before a wake
    std::atomic<std::uint64_t> pulls{0};
    std::atomic<std::uint64_t> renderedFrames{0};
    // What it renders while no sound is queued: silence, or music's level.
    std::atomic<float> restingLevel{0.0f};
    std::array<double, 64> delaysMs{};
    std::atomic<std::size_t> delayCount{0};

    static std::int64_t now() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    void renderOutput(float* const* channels, std::uint32_t channelCount,
                      std::uint32_t frameCount) override {
        pulls.fetch_add(1, std::memory_order_relaxed);
        const std::int64_t queued = queuedAt.exchange(0, std::memory_order_acq_rel);
        const std::size_t n = delayCount.load(std::memory_order_relaxed);
        if (queued != 0 && n < delaysMs.size()) {
            delaysMs[n] = static_cast<double>(now() - queued) / 1e6;
            delayCount.store(n + 1, std::memory_order_release);
        }
        renderedFrames.fetch_add(frameCount, std::memory_order_relaxed);
        const float level = queued != 0 ? 0.25f : restingLevel.load(std::memory_order_relaxed);
        for (std::uint32_t c = 0; c < channelCount; ++c)
            std::fill_n(channels[c], frameCount, level);
    }
};

TEST_F(PulseAudioNullSink, ACorkedStreamRendersNothingAndWakesTheNextClickWithinOnePeriod) {
    constexpr std::uint32_t kPeriod = platform::kPulsePeriodFrames;
    StampingSource source;
    auto output = std::make_shared<platform::RestingAudioOutput>(
        platform::makePulseSoundDevice(),
        platform::RestingOutputTimings{.promptPeriodFrames = kPeriod,
                                       .relaxedPeriodFrames = kPeriod,
                                       .restAfterSilentFrames = 4410,
                                       .restCheckInterval = 10ms});
    const auto error = output->start(source);
    ASSERT_FALSE(error.has_value()) << *error;

    constexpr int kClicks = 9;
    for (int click = 0; click < kClicks; ++click) {
        ASSERT_TRUE(output->isCorked() ||
                    [&] {
                        const auto deadline = std::chrono::steady_clock::now() + 5s;
                        while (!output->isCorked() && std::chrono::steady_clock::now() < deadline) {
                            std::this_thread::sleep_for(5ms);
                        }
                        return output->isCorked();
                    }())
            << "click " << click << ": the stream never corked";
        const std::uint64_t pulls = source.pulls.load();
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(source.pulls.load(), pulls) << "a corked stream rendered";

        source.queuedAt.store(StampingSource::now(), std::memory_order_release);
        output->wake(platform::SoundUrgency::prompt);
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (source.delayCount.load(std::memory_order_acquire) <
                   static_cast<std::size_t>(click) + 1 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(source.delayCount.load(), static_cast<std::size_t>(click + 1))
            << "click " << click << " was never rendered";
    }
    output->stop();

    std::vector<double> delays(source.delaysMs.begin(), source.delaysMs.begin() + kClicks);
    std::sort(delays.begin(), delays.end());
    const double period = 1000.0 * kPeriod / platform::kOutputSampleRate;
    std::printf(
        "corked stream to the click's render: median %.2f ms, worst %.2f ms (period %.2f ms)\n",
        delays[kClicks / 2], delays.back(), period);
    EXPECT_LT(delays[kClicks / 2], period);
}

// The server's view of the one playback stream: how much it holds for it
// and its sink, in microseconds (-1 when unknown).
struct StreamLatency {
    long long buffer = -1;
    long long sink = -1;
};
StreamLatency streamLatency() {
    StreamLatency latency;
    FILE* pipe = ::popen("LC_ALL=C pactl list sink-inputs 2>/dev/null", "r");
    if (pipe == nullptr) return latency;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        const std::string text = line;
        const auto number = [&](const char* label) {
            const std::size_t at = text.find(label);
            return at == std::string::npos ? -1
                                           : std::atoll(text.c_str() + at + std::strlen(label));
        };
        if (text.find("Buffer Latency:") != std::string::npos)
            latency.buffer = number("Buffer Latency:");
        if (text.find("Sink Latency:") != std::string::npos) latency.sink = number("Sink Latency:");
    }
    ::pclose(pipe);
    return latency;
}

// Music while nobody types plays with the long period: the server asks a
// few times a second, not 170. A click then drops the music queued for that
// period instead of waiting behind it: it is rendered within one short
// period, reaches the sink as soon as a click that uncorks a resting stream
// does, and from then on the server holds no more than the short period's
// buffer.
TEST_F(PulseAudioNullSink, MusicAtRestPlaysWithTheLongPeriodAndAClickCutsInAtOnce) {
    if (!onPath("pactl")) GTEST_SKIP() << "pactl is not installed";
    constexpr std::uint32_t kPeriod = platform::kPulsePeriodFrames;
    const double period = 1000.0 * kPeriod / platform::kOutputSampleRate;
    startRecording();
    std::this_thread::sleep_for(2s);  // the recorder settles the sink's latency

    StampingSource source;
    source.restingLevel = 0.01f;  // music, whenever the stream plays
    auto output = std::make_shared<platform::RestingAudioOutput>(
        platform::makePulseSoundDevice(),
        platform::RestingOutputTimings{.promptPeriodFrames = kPeriod,
                                       .relaxedPeriodFrames = platform::kPulseRelaxedPeriodFrames,
                                       .restAfterSilentFrames = 13230,
                                       .restCheckInterval = 10ms});
    const auto error = output->start(source);
    ASSERT_FALSE(error.has_value()) << *error;

    // Clicks in turn on a corked stream (even rounds) and on one playing
    // music with the long period (odd rounds), each of those between two
    // of the others.
    constexpr int kRounds = 7;
    std::vector<std::chrono::steady_clock::time_point> clickedAt;
    std::vector<double> renderDelays;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const auto rested = std::chrono::steady_clock::now() + 5s;
        while (!output->isCorked() && std::chrono::steady_clock::now() < rested) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(output->isCorked());
        source.restingLevel = 0.01f;
        if (round % 2 == 1) {
            output->wake(platform::SoundUrgency::relaxed);
            const auto deadline = std::chrono::steady_clock::now() + 2s;
            while (output->openPeriodFrames() != platform::kPulseRelaxedPeriodFrames &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
            }
            ASSERT_EQ(output->openPeriodFrames(), platform::kPulseRelaxedPeriodFrames)
                << "music at rest did not play with the long period";
            std::this_thread::sleep_for(600ms);
            const std::uint64_t before = source.renderedFrames.load();
            std::this_thread::sleep_for(500ms);
            const double requestsPerSecond =
                static_cast<double>(source.renderedFrames.load() - before) * 2.0 /
                platform::kPulseRelaxedPeriodFrames;
            EXPECT_LT(requestsPerSecond, 20.0) << "the long period was not the one played";
            const StreamLatency relaxed = streamLatency();
            EXPECT_GT(relaxed.buffer, 100'000) << "the long period's music was not queued";
        } else {
            std::this_thread::sleep_for(300ms);
        }

        const std::size_t before = source.delayCount.load();
        clickedAt.push_back(std::chrono::steady_clock::now());
        source.queuedAt.store(StampingSource::now(), std::memory_order_release);
        output->wake(platform::SoundUrgency::prompt);
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (source.delayCount.load(std::memory_order_acquire) == before &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(source.delayCount.load(), before + 1) << "the click was never rendered";
        renderDelays.push_back(source.delaysMs[before]);
        EXPECT_EQ(output->openPeriodFrames(), kPeriod);
        std::this_thread::sleep_for(200ms);
        EXPECT_LT(streamLatency().buffer, 2 * platform::kPulseBufferPeriods * period * 1000)
            << "the click left music queued with the long period before the next sound";
        source.restingLevel = 0.0f;  // the music ends; the stream rests again
    }
    output->stop();
    std::this_thread::sleep_for(300ms);
    const std::vector<float> samples = stopRecording();

    // Each click's onset on the recording, against when it was made. The
    // recorder's own delay is the same for all, though the recording's
    // clock drifts from ours by a millisecond a second or so: each click
    // that cut into the music is held against the two uncorking clicks
    // around it.
    std::vector<double> onsets;
    for (std::size_t i = 0; i < samples.size() / 2; ++i) {
        if (std::abs(samples[2 * i]) > 0.2f &&
            (onsets.empty() || i / 44100.0 > onsets.back() + 0.2)) {
            onsets.push_back(i / 44100.0);
        }
    }
    ASSERT_EQ(onsets.size(), static_cast<std::size_t>(kRounds)) << "a click was not heard";
    std::vector<double> lateMs;
    for (int round = 0; round < kRounds; ++round) {
        const double made = std::chrono::duration<double>(clickedAt[round] - clickedAt[0]).count();
        lateMs.push_back(1000.0 * ((onsets[round] - onsets[0]) - made));
    }
    std::sort(renderDelays.begin(), renderDelays.end());
    std::printf(
        "render: median %.2f ms, worst %.2f ms (period %.2f ms); at the sink, later than "
        "the uncorking clicks around it by",
        renderDelays[kRounds / 2], renderDelays.back(), period);
    // A click that waited behind the music would come more than the 100 ms
    // of it queued later; one that cuts in comes within a few short periods
    // (two on an idle machine, more while other programs keep the server or
    // us from running).
    const double relaxedPeriod =
        1000.0 * platform::kPulseRelaxedPeriodFrames / platform::kOutputSampleRate;
    for (int round = 1; round < kRounds; round += 2) {
        const double later = lateMs[round] - (lateMs[round - 1] + lateMs[round + 1]) / 2;
        std::printf(" %+.1f", later);
        EXPECT_LT(later, relaxedPeriod / 4) << "round " << round;
    }
    std::printf(" ms\n");
    EXPECT_LT(renderDelays[kRounds / 2], period);
}

// The sound server dies while the user types and comes back: the presses
// made meanwhile had their moment while nothing played. They must not
// burst out together when the stream plays again; the next press is heard
// as usual.
TEST_F(PulseAudioNullSink, PressesMadeWhileTheServerWasDownDoNotBurstOutWhenItReturns) {
    auto manager = std::make_shared<engine::VarneloManager>();
    const auto error = manager->buildAndStartAudioGraph();
    ASSERT_EQ(error, nullptr) << error->localizedDescription();
    std::this_thread::sleep_for(300ms);

    pulse_->kill();
    for (int press = 0; press < 40; ++press) {
        manager->triggerNoteWithFrequency(0.0, 0.22f, 0.2, 0, 220.0f, true);
        std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(pulse_->restart());
    startRecording();
    // The stream is back (tried again twice a second), and the null sink
    // has woken for the recorder.
    ASSERT_GE(oneStream(/*corked=*/true, 5s), 0) << "the stream did not come back";
    std::this_thread::sleep_for(2s);
    manager->triggerNoteWithFrequency(0.0, 0.22f, 0.2, 0, 220.0f, true);
    std::this_thread::sleep_for(600ms);
    manager->tearDownAudioGraph();
    std::this_thread::sleep_for(200ms);
    const std::vector<float> samples = stopRecording();

    float peak = 0.0f;
    for (float v : samples) peak = std::max(peak, std::abs(v));
    // One click can never pass its amplitude times the mixer's quarter,
    // 0.22 × 0.25 = 0.055: that is the press made after the return. The
    // sixteen held back while the server was down, all starting together,
    // go beyond it.
    std::printf("the loudest sample after the return: %.3f\n", peak);
    EXPECT_GT(peak, 0.01f) << "the press after the return was not heard";
    EXPECT_LT(peak, 0.06f) << "the presses made while the server was down burst out";
}

}  // namespace
}  // namespace varnelo
