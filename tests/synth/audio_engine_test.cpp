// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "synth/audio_source_node.h"
#include "synth/delay.h"
#include "synth/reverb.h"
#include "tests/support/fake_output.h"
#include "tests/support/offline_graph.h"

namespace varnelo::synth {
namespace {

// Every graph here runs at this rate, and the frame counts in the tests rest on it: 0.4 s is 17640
// frames and half a second is 22050.
const AudioFormat kFormat = AudioFormat::standard(44100, 2);

// A source writing the same constant to every buffer.
RenderBlock constant(float value) {
    return [value](bool&, const AudioTimeStamp&, std::uint32_t n, ChannelBuffers channels) {
        for (std::uint32_t b = 0; b < channels.size(); ++b) {
            std::fill_n(channels[b], n, value);
        }
        return 0;
    };
}

// A source of reproducible noise bursts, the same on both channels, like a
// click renderer's mono output.
RenderBlock noiseBursts(std::uint32_t seed) {
    auto generator = std::make_shared<std::mt19937>(seed);
    return [generator](bool&, const AudioTimeStamp& ts, std::uint32_t n, ChannelBuffers channels) {
        std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
        for (std::uint32_t i = 0; i < n; ++i) {
            const auto frame = static_cast<std::uint64_t>(ts.sampleTime) + i;
            const float v = frame % 4410 < 400 ? noise(*generator) : 0.0f;
            channels[0][i] = v;
            if (channels.size() > 1) channels[1][i] = v;
        }
        return 0;
    };
}

RenderBlock impulse() {
    return [](bool&, const AudioTimeStamp& ts, std::uint32_t n, ChannelBuffers channels) {
        for (std::uint32_t b = 0; b < channels.size(); ++b) {
            std::fill_n(channels[b], n, 0.0f);
            if (ts.sampleTime == 0 && n > 0) channels[b][0] = 1.0f;
        }
        return 0;
    };
}

// The listening graph: music through the delay and the reverb, clicks dry,
// both into the main mixer, with the effect settings the application uses.
struct ListeningGraph {
    test::OfflineEngine graph;
    std::shared_ptr<Reverb> reverb = std::make_shared<Reverb>();
    std::shared_ptr<Delay> delay = std::make_shared<Delay>();
    std::shared_ptr<AudioSourceNode> music;
    std::shared_ptr<AudioSourceNode> clicks;

    // `apart`: the clicks may be rendered apart from the music.
    ListeningGraph(RenderBlock musicBlock, RenderBlock clickBlock, bool apart = false)
        : music(std::make_shared<AudioSourceNode>(std::move(musicBlock))),
          clicks(std::make_shared<AudioSourceNode>(std::move(clickBlock))) {
        reverb->setWetDryMix(60);
        reverb->loadFactoryPreset(8);
        delay->setDelayTime(0.4000000059604645);
        delay->setFeedback(45);
        delay->setWetDryMix(25);
        AudioEngine& engine = graph.engine;
        engine.attachNode(music);
        engine.attachNode(clicks);
        engine.attachNode(delay);
        engine.attachNode(reverb);
        engine.connect(music, delay, kFormat);
        engine.connect(delay, reverb, kFormat);
        engine.connect(reverb, engine.mainMixerNode(), kFormat);
        engine.connect(clicks, engine.mainMixerNode(), kFormat);
        if (apart) engine.setClickInput(clicks);
        EXPECT_EQ(engine.start(), nullptr);
    }
};

TEST(ListeningGraph, EchoesMusic17640FramesLaterAtTheDelaysQuarterThroughTheReverbsDryShare) {
    ListeningGraph listening(impulse(), constant(0.0f));
    const test::Stereo out = listening.graph.pull(2 * 17640);

    // The same graph with a dry delay gives the reverb's own answer to the
    // impulse; the music path is the delay's 0.75 dry share and its 0.25
    // echo, each through that answer.
    ListeningGraph reference(impulse(), constant(0.0f));
    reference.delay->setWetDryMix(0);
    const test::Stereo room = reference.graph.pull(2 * 17640);

    EXPECT_FLOAT_EQ(out.left[0], 0.75f * 0.4f);
    const double echo = out.left[17640] - 0.75 * room.left[17640];
    std::printf("echo at frame 17640: %.6f (total %.6f)\n", echo, out.left[17640]);
    EXPECT_NEAR(echo, 0.25 * 0.4, 1e-6);
    EXPECT_NEAR(out.right[17640] - 0.75 * room.right[17640], 0.25 * 0.4, 1e-6);
    // The echo stands out of the room's tail around it.
    for (std::size_t i = 17000; i < 35000; ++i) {
        if (i != 17640) {
            ASSERT_LT(std::abs(out.left[i]), 0.5f * out.left[17640]) << i;
        }
    }
}

TEST(ListeningGraph, PassesClicksToTheOutputDry) {
    ListeningGraph listening(constant(0.0f), noiseBursts(7));
    const test::Stereo out = listening.graph.pull(3 * 44100);

    AudioSourceNode sameClicks(noiseBursts(7));
    const test::Stereo direct = test::renderNode(sameClicks, 3 * 44100);
    EXPECT_EQ(out.left, direct.left);
    EXPECT_EQ(out.right, direct.right);
    EXPECT_GT(test::sumOfSquares(out.left), 1.0);
}

TEST(ListeningGraph, SumsMusicAndClicksInTheMainMixer) {
    ListeningGraph both(impulse(), noiseBursts(3));
    ListeningGraph musicOnly(impulse(), constant(0.0f));
    AudioSourceNode clicks(noiseBursts(3));
    const auto out = both.graph.pull(44100);
    const auto music = musicOnly.graph.pull(44100);
    const auto direct = test::renderNode(clicks, 44100);
    for (std::size_t i = 0; i < out.left.size(); ++i) {
        ASSERT_FLOAT_EQ(out.left[i], music.left[i] + direct.left[i]) << i;
        ASSERT_FLOAT_EQ(out.right[i], music.right[i] + direct.right[i]) << i;
    }
}

// An output that plays the clicks and the music apart, as two streams, must
// give the listener what the whole mix is: the parts, each at its volume
// and with its glides, sum to it bit for bit.
TEST(ListeningGraph, PlayedApartItsClicksAndMusicSumToTheWholeMixBitForBit) {
    ListeningGraph whole(noiseBursts(5), noiseBursts(3));
    ListeningGraph apart(noiseBursts(5), noiseBursts(3), true);
    for (ListeningGraph* g : {&whole, &apart}) {
        g->reverb->setVolume(1.5f);
        g->clicks->setVolume(0.25f);
    }
    const test::Stereo before = whole.graph.pull(22050);
    test::Stereo clicks{std::vector<float>(44100), std::vector<float>(44100)};
    test::Stereo music = clicks;
    auto pullParts = [&](std::size_t from, std::size_t frames) {
        for (std::size_t done = from; done < from + frames; done += 512) {
            const auto n =
                static_cast<std::uint32_t>(std::min<std::size_t>(512, from + frames - done));
            float* c[2] = {clicks.left.data() + done, clicks.right.data() + done};
            float* m[2] = {music.left.data() + done, music.right.data() + done};
            apart.graph.output->renderPart(platform::OutputPart::clicks, c, 2, n);
            apart.graph.output->renderPart(platform::OutputPart::music, m, 2, n);
        }
    };
    pullParts(0, 22050);
    // New volumes glide in both.
    for (ListeningGraph* g : {&whole, &apart}) {
        g->reverb->setVolume(0.5f);
        g->clicks->setVolume(2.0f);
    }
    const test::Stereo after = whole.graph.pull(22050);
    pullParts(22050, 22050);
    for (std::size_t i = 0; i < 44100; ++i) {
        const float left = i < 22050 ? before.left[i] : after.left[i - 22050];
        const float right = i < 22050 ? before.right[i] : after.right[i - 22050];
        ASSERT_EQ(left, music.left[i] + clicks.left[i]) << i;
        ASSERT_EQ(right, music.right[i] + clicks.right[i]) << i;
    }
    EXPECT_GT(test::sumOfSquares(clicks.left), 1.0);
    EXPECT_GT(test::sumOfSquares(music.left), 1.0);
}

TEST(AudioSourceNode, HandsTheCallbackTwoChannelsOfTheRequestedLength) {
    struct Seen {
        std::size_t channels;
        std::uint32_t frames;
        double sampleTime;
    };
    std::vector<Seen> seen;
    auto node = std::make_shared<AudioSourceNode>(
        [&seen](bool&, const AudioTimeStamp& ts, std::uint32_t n, ChannelBuffers channels) {
            seen.push_back({channels.size(), n, ts.sampleTime});
            for (std::uint32_t i = 0; i < n; ++i) {
                channels[0][i] = 0.25f;
                channels[1][i] = 0.25f;
            }
            return 0;
        });
    test::OfflineEngine graph;
    graph.engine.attachNode(node);
    graph.engine.connect(node, graph.engine.mainMixerNode(), kFormat);
    ASSERT_EQ(graph.engine.start(), nullptr);
    // A long device period is split into slices of at most 1024 frames.
    const auto out = graph.pull(3000, 3000);
    ASSERT_EQ(seen.size(), 3u);
    const std::uint32_t frames[] = {1024, 1024, 952};
    const double starts[] = {0, 1024, 2048};
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(seen[k].channels, 2u);
        EXPECT_EQ(seen[k].frames, frames[k]);
        EXPECT_EQ(seen[k].sampleTime, starts[k]);
    }
    EXPECT_EQ(out.left, std::vector<float>(3000, 0.25f));
    EXPECT_EQ(out.right, out.left);
}

TEST(AudioSourceNode, OutputsSilenceWhenTheCallbackSetsTheSilenceFlag) {
    AudioSourceNode node(
        [](bool& isSilence, const AudioTimeStamp&, std::uint32_t n, ChannelBuffers channels) {
            std::fill_n(channels[0], n, 0.9f);  // left behind, to be ignored
            isSilence = true;
            return 0;
        });
    const auto out = test::renderNode(node, 600);
    EXPECT_EQ(out.left, std::vector<float>(600, 0.0f));
    EXPECT_EQ(out.right, std::vector<float>(600, 0.0f));
}

TEST(AudioSourceNode, KeepsItsCallbackAndWhatItCapturedForAsLongAsItExists) {
    auto module = std::make_shared<int>(1);
    std::weak_ptr<int> moduleSeen;
    auto capture = std::make_shared<int>(2);  // stands for the block's own state
    std::weak_ptr<int> captureWatch = capture;
    auto node = std::make_unique<AudioSourceNode>(
        [weak = std::weak_ptr<int>(module), capture = std::move(capture)](
            bool& isSilence, const AudioTimeStamp&, std::uint32_t, ChannelBuffers) {
            isSilence = weak.expired();
            return 0;
        });
    EXPECT_FALSE(captureWatch.expired());
    EXPECT_EQ(module.use_count(), 1);  // the weak reference does not own the module
    node.reset();
    EXPECT_TRUE(captureWatch.expired());
}

TEST(AudioMixerNode, SumsEveryConnectedInputInsteadOfReplacingOne) {
    test::OfflineEngine graph;
    auto a = std::make_shared<AudioSourceNode>(constant(0.25f));
    auto b = std::make_shared<AudioSourceNode>(constant(0.5f));
    auto c = std::make_shared<AudioSourceNode>(constant(-0.125f));
    for (const auto& node : {a, b, c}) {
        graph.engine.attachNode(node);
        graph.engine.connect(node, graph.engine.mainMixerNode(), kFormat);
    }
    ASSERT_EQ(graph.engine.start(), nullptr);
    EXPECT_EQ(graph.pull(256).left, std::vector<float>(256, 0.625f));
}

TEST(AudioMixerNode, SumsEachInputAtItsVolumeAndPassesUnityBitForBit) {
    test::OfflineEngine graph;
    auto noise = std::make_shared<AudioSourceNode>(noiseBursts(7));
    auto reference = std::make_shared<AudioSourceNode>(noiseBursts(7));
    graph.engine.attachNode(noise);
    graph.engine.connect(noise, graph.engine.mainMixerNode(), kFormat);
    ASSERT_EQ(graph.engine.start(), nullptr);
    // The same noise, frame for frame, as the mixer's input will give.
    const auto expected = test::renderNode(*reference, 4 * 8192).left;
    auto at = [&expected](std::size_t block, std::size_t i) { return expected[block * 8192 + i]; };
    // Volume 1 by default: the very samples, not merely close ones.
    const auto unity = graph.pull(8192);
    for (std::size_t i = 0; i < 8192; ++i) ASSERT_EQ(unity.left[i], at(0, i)) << i;

    // Down, back up and beyond: after each glide, exact again.
    noise->setVolume(0.25f);
    const auto quiet = graph.pull(8192);
    noise->setVolume(1.0f);
    const auto back = graph.pull(8192);
    noise->setVolume(2.0f);
    const auto loud = graph.pull(8192);
    for (std::size_t i = AudioNode::kVolumeGlideFrames; i < 8192; ++i) {
        ASSERT_EQ(quiet.left[i], at(1, i) * 0.25f) << i;
        ASSERT_EQ(back.left[i], at(2, i)) << i;
        ASSERT_EQ(loud.left[i], at(3, i) * 2.0f) << i;
    }
}

TEST(AudioMixerNode, GlidesToANewVolumeOverTenMillisecondsWithoutAJump) {
    test::OfflineEngine graph;
    auto source = std::make_shared<AudioSourceNode>(constant(0.5f));
    source->setVolume(0.0f);  // set while stopped: silent from the first frame
    graph.engine.attachNode(source);
    graph.engine.connect(source, graph.engine.mainMixerNode(), kFormat);
    ASSERT_EQ(graph.engine.start(), nullptr);
    EXPECT_EQ(graph.pull(300).left, std::vector<float>(300, 0.0f));

    source->setVolume(2.0f);
    // Small pulls, so the glide spans several of them.
    const auto rise = graph.pull(1000, 100);
    const std::uint32_t glide = AudioNode::kVolumeGlideFrames;
    for (std::size_t i = 1; i < glide; ++i) {
        ASSERT_GT(rise.left[i], rise.left[i - 1]) << i;
        ASSERT_LT(rise.left[i] - rise.left[i - 1], 1.01f * 1.0f / glide) << i;
    }
    EXPECT_EQ(rise.left[glide - 1], 1.0f);
    EXPECT_EQ(rise.left[999], 1.0f);

    // A change half way through a glide turns from where it had got to.
    source->setVolume(0.0f);
    const auto halfDown = graph.pull(200);
    source->setVolume(1.0f);
    const auto turn = graph.pull(1000);
    EXPECT_LT(std::abs(turn.left[0] - halfDown.left[199]), 0.01f);
    EXPECT_EQ(turn.left[999], 0.5f);
}

TEST(AudioEngine, GivesAnEffectOneInputAndMovesANodesOutputWhenReconnected) {
    test::OfflineEngine graph;
    auto a = std::make_shared<AudioSourceNode>(constant(0.25f));
    auto b = std::make_shared<AudioSourceNode>(constant(0.5f));
    auto delay = std::make_shared<Delay>();
    delay->setWetDryMix(0);
    for (const auto& node : std::vector<std::shared_ptr<AudioNode>>{a, b, delay}) {
        graph.engine.attachNode(node);
    }
    AudioEngine& engine = graph.engine;
    engine.connect(a, delay, kFormat);
    engine.connect(b, delay, kFormat);  // replaces a as the delay's input
    engine.connect(delay, engine.mainMixerNode(), kFormat);
    engine.connect(a, engine.mainMixerNode(), kFormat);
    engine.connect(a, engine.mainMixerNode(), kFormat);  // still one connection
    ASSERT_EQ(engine.start(), nullptr);
    EXPECT_EQ(graph.pull(64).left, std::vector<float>(64, 0.75f));
}

// An output that fails to start with a message, or starts, and records both.
std::shared_ptr<test::FakeOutput> recordingOutput(std::optional<std::string> failure,
                                                  std::vector<std::string>& events) {
    // The output keeps a reference to events, so the vector must outlive it; each event's text is
    // copied into a string of its own.
    return std::make_shared<test::FakeOutput>(
        std::move(failure), [&events](std::string_view event) { events.emplace_back(event); });
}

TEST(AudioEngine, ReportsAFailedStartWithTheOutputsMessageAndStaysStopped) {
    std::vector<std::string> events;
    AudioEngine engine(
        [&events] { return recordingOutput("ALSA: Couldn't open audio device", events); });
    const auto error = engine.start();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->localizedDescription(), "ALSA: Couldn't open audio device");
    EXPECT_FALSE(engine.isRunning());
    engine.stop();  // nothing to stop
    // A start that failed leaves nothing to stop, so no "stopped" follows.
    EXPECT_EQ(events, std::vector<std::string>{"start failed"});
}

TEST(AudioEngine, FailsToStartWithoutAnOutput) {
    // The factory may return null; start then reports an error instead of using it.
    AudioEngine engine([]() -> std::shared_ptr<platform::AudioOutput> { return nullptr; });
    const auto error = engine.start();
    ASSERT_NE(error, nullptr);
    EXPECT_FALSE(error->localizedDescription().empty());
}

TEST(AudioEngine, StartsOnceStopsOnceAndStopsTheOutputBeforeItsNodesGoAway) {
    std::vector<std::string> events;
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> blockState = alive;
    {
        AudioEngine engine([&events] { return recordingOutput(std::nullopt, events); });
        auto source = std::make_shared<AudioSourceNode>(
            [alive = std::move(alive)](bool&, const AudioTimeStamp&, std::uint32_t,
                                       ChannelBuffers) { return 0; });
        engine.attachNode(source);
        engine.connect(source, engine.mainMixerNode(), kFormat);
        source.reset();  // only the engine holds the node now
        ASSERT_EQ(engine.start(), nullptr);
        ASSERT_EQ(engine.start(), nullptr);
        EXPECT_TRUE(engine.isRunning());
        events.push_back(blockState.expired() ? "node gone" : "node alive");
    }
    events.push_back(blockState.expired() ? "node gone" : "node alive");
    EXPECT_EQ(events, (std::vector<std::string>{"started", "node alive", "stopped", "node gone"}));
}

TEST(AudioEngine, RendersNothingAfterAStop) {
    test::OfflineEngine graph;
    auto source = std::make_shared<AudioSourceNode>(constant(0.5f));
    graph.engine.attachNode(source);
    graph.engine.connect(source, graph.engine.mainMixerNode(), kFormat);
    ASSERT_EQ(graph.engine.start(), nullptr);
    graph.engine.stop();
    graph.engine.stop();
    EXPECT_FALSE(graph.output->isStarted());
    float left[16], right[16];
    float* channels[2] = {left, right};
    EXPECT_FALSE(graph.output->render(channels, 2, 16));
}

TEST(AudioEngineDeathTest, RefusesToConnectANodeThatWasNotAttached) {
    test::OfflineEngine graph;
    auto source = std::make_shared<AudioSourceNode>(constant(0.5f));
    EXPECT_DEATH(graph.engine.connect(source, graph.engine.mainMixerNode(), kFormat),
                 "connect before attachNode");
    graph.engine.attachNode(source);
    EXPECT_DEATH(
        graph.engine.connect(source, graph.engine.mainMixerNode(), AudioFormat::standard(48000, 2)),
        "format");
}

}  // namespace
}  // namespace varnelo::synth
