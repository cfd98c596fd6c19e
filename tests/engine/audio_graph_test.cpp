// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's audio graph by its recipe: the effects and their settings,
// music through the echo and the room, clicks dry, the order it comes apart
// in. Played offline through a device-less output the test pulls.

#include "engine/audio_graph.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/offline_audio_output.h"
#include "synth/audio_engine.h"
#include "synth/audio_source_node.h"
#include "synth/click_render_callback.h"
#include "synth/delay.h"
#include "synth/music_render_callback.h"
#include "synth/reverb.h"
#include "synth/voice_bank.h"
#include "tests/support/fake_output.h"
#include "tests/support/offline_graph.h"

namespace varnelo::engine {
namespace {

constexpr std::uint64_t kNoiseSeed = 99;

// A graph rendering a voice bank, as the engine builds it, on `output`.
struct BankGraph {
    explicit BankGraph(const platform::AudioOutputFactory& output)
        : graph(output, synth::MusicRenderCallback(bank),
                synth::ClickRenderCallback(bank, kNoiseSeed)) {}

    std::shared_ptr<synth::VoiceBank> bank = std::make_shared<synth::VoiceBank>();
    AudioGraph graph;
};

class AudioGraphTest : public ::testing::Test {
  protected:
    std::shared_ptr<platform::OfflineAudioOutput> output =
        std::make_shared<platform::OfflineAudioOutput>();
    BankGraph built{[out = output] { return out; }};
    AudioGraph& graph = built.graph;
    synth::VoiceBank& bank = *built.bank;
};

TEST_F(AudioGraphTest, SetsTheEffectsAndStartsRendering) {
    EXPECT_FALSE(graph.engine().isRunning());
    ASSERT_EQ(graph.start(), nullptr);
    EXPECT_TRUE(graph.engine().isRunning());
    EXPECT_TRUE(output->isStarted());
    EXPECT_EQ(graph.output(), output);
    EXPECT_FLOAT_EQ(graph.reverb().wetDryMix(), 60.0f);
    EXPECT_EQ(graph.reverb().factoryPreset(), 8);
    EXPECT_EQ(graph.delay().delayTime(), 0.4000000059604645);
    EXPECT_EQ(graph.delay().delayFrames(), 17640u);
    EXPECT_FLOAT_EQ(graph.delay().feedback(), 45.0f);
    EXPECT_FLOAT_EQ(graph.delay().wetDryMix(), 25.0f);

    bank.music().trigger(440.0, 0.3f, 0.5, 2, 3.0f, false);
    const test::Stereo out = test::pull(*output, 44100);
    EXPECT_GT(test::sumOfSquares(out.left), 1.0);
}

TEST_F(AudioGraphTest, PassesTheClickRenderersOutputToTheOutputDry) {
    ASSERT_EQ(graph.start(), nullptr);
    // The same clicks rendered by a click callback of their own, with the
    // same noise seed and no graph at all.
    auto reference = std::make_shared<synth::VoiceBank>();
    synth::RenderBlock clicks = synth::ClickRenderCallback(reference, kNoiseSeed);
    for (synth::VoiceBank* b : {&bank, reference.get()}) {
        for (std::int64_t profile = 0; profile < 4; ++profile) {
            b->clicks().trigger(0.0, 0.22f, 0.2, profile, 220.0f, true);
        }
    }
    const test::Stereo out = test::pull(*output, 2 * 8820);
    std::vector<float> left(out.left.size()), right(out.left.size());
    for (std::size_t done = 0; done < left.size(); done += 512) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(512, left.size() - done));
        float* const channels[2] = {left.data() + done, right.data() + done};
        bool silence = false;
        clicks(silence, synth::AudioTimeStamp{}, n, channels);
    }
    EXPECT_EQ(out.left, left);
    EXPECT_EQ(out.right, right);
    EXPECT_NE(left, std::vector<float>(left.size(), 0.0f));
}

TEST(AudioGraph, AFailedStartHandsBackTheOutputsMessageAndStaysWholeAndStopped) {
    std::vector<std::string> events;
    BankGraph built([&events] {
        return std::make_shared<test::FakeOutput>(
            std::optional<std::string>("Could not setup connection to PulseAudio"),
            [&events](std::string_view event) { events.emplace_back(event); });
    });
    const auto error = built.graph.start();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->localizedDescription(), "Could not setup connection to PulseAudio");
    EXPECT_FALSE(built.graph.engine().isRunning());
    EXPECT_EQ(events, std::vector<std::string>{"start failed"});
}

// The render callbacks run until the output stops: the sources, and what
// their callbacks hold, must still be there then.
TEST(AudioGraph, StopsTheOutputBeforeItReleasesItsNodes) {
    std::vector<std::string> events;
    std::weak_ptr<int> sourcesAlive;
    {
        auto token = std::make_shared<int>(0);
        sourcesAlive = token;
        synth::RenderBlock source = [token](bool& isSilence, const synth::AudioTimeStamp&,
                                            std::uint32_t, synth::ChannelBuffers) {
            isSilence = true;
            return 0;
        };
        token.reset();
        AudioGraph graph(
            [&] {
                return std::make_shared<test::FakeOutput>(
                    std::nullopt, [&](std::string_view event) {
                        events.push_back(std::string(event) +
                                         (sourcesAlive.expired() ? "" : " with the nodes"));
                    });
            },
            source, source);
        source = nullptr;  // only the graph's sources hold the token now
        ASSERT_EQ(graph.start(), nullptr);
    }
    EXPECT_TRUE(sourcesAlive.expired());
    EXPECT_EQ(events,
              (std::vector<std::string>{"started with the nodes", "stopped with the nodes"}));
}

}  // namespace
}  // namespace varnelo::engine
