// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "synth/audio_source_node.h"
#include "synth/delay.h"
#include "synth/reverb.h"
#include "tests/support/offline_graph.h"

namespace varnelo::synth {
namespace {

using test::Stereo;

constexpr std::size_t kSecond = 44100;

// A short decaying tone, like one note of the accompaniment.
float note(std::size_t frame) {
    if (frame >= kSecond / 4) return 0.0f;
    const double t = static_cast<double>(frame) / kSecond;
    return static_cast<float>(0.5 * std::sin(2.0 * M_PI * 440.0 * t) * std::exp(-12.0 * t));
}

// An effect fed by a source that plays `signal(frame)` on both channels,
// pulled offline in 512-frame slices as the device would.
struct EffectOnASource {
    EffectOnASource(const std::shared_ptr<AudioNode>& effect,
                    std::function<float(std::size_t)> signal) {
        auto source = std::make_shared<AudioSourceNode>(
            [signal = std::move(signal)](bool&, const AudioTimeStamp& ts, std::uint32_t n,
                                         ChannelBuffers channels) {
                for (std::uint32_t b = 0; b < channels.size(); ++b) {
                    for (std::uint32_t i = 0; i < n; ++i) {
                        channels[b][i] = signal(static_cast<std::size_t>(ts.sampleTime) + i);
                    }
                }
                return 0;
            });
        graph.engine.attachNode(source);
        graph.engine.attachNode(effect);
        const auto format = AudioFormat::standard(44100, 2);
        graph.engine.connect(source, effect, format);
        graph.engine.connect(effect, graph.engine.mainMixerNode(), format);
        EXPECT_EQ(graph.engine.start(), nullptr);
    }
    test::OfflineEngine graph;
};

// Each effect as the music path sets it up: its longest tail in use.
struct Effect {
    std::string name;
    std::function<std::shared_ptr<AudioNode>()> make;
    std::function<bool(const AudioNode&)> isQuiet;
    double tailSeconds;  // by when an impulse's tail has fallen below -180 dB
};

std::vector<Effect> effects() {
    return {
        {"delay",
         [] {
             auto delay = std::make_shared<Delay>();
             delay->setDelayTime(static_cast<double>(0.4f));
             delay->setFeedback(45.0f);
             delay->setWetDryMix(25.0f);
             return delay;
         },
         [](const AudioNode& node) { return static_cast<const Delay&>(node).isQuiet(); },
         // 26 trips of 0.4 s at 45 %, plus the whole two-second line.
         14.0},
        {"cathedral reverb",
         [] {
             auto reverb = std::make_shared<Reverb>();
             reverb->setWetDryMix(60.0f);
             reverb->loadFactoryPreset(static_cast<int>(ReverbPreset::cathedral));
             return reverb;
         },
         [](const AudioNode& node) { return static_cast<const Reverb&>(node).isQuiet(); },
         // Three times a 6 s decay, plus the longest line.
         20.0},
    };
}

bool allZero(const std::vector<float>& x, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        if (x[i] != 0.0f) return false;
    }
    return true;
}

TEST(AnEffectOnSilence, GoesQuietAfterItsTailAndThenWritesExactZeros) {
    for (const Effect& effect : effects()) {
        SCOPED_TRACE(effect.name);
        auto node = effect.make();
        EffectOnASource graph(node, [](std::size_t frame) { return frame == 0 ? 1.0f : 0.0f; });
        const Stereo ringing = graph.graph.pull(kSecond);
        EXPECT_FALSE(effect.isQuiet(*node)) << "quiet while its tail still rings";
        EXPECT_FALSE(allZero(ringing.left, 1, kSecond));

        graph.graph.pull(static_cast<std::size_t>((effect.tailSeconds + 2.0) * kSecond));
        EXPECT_TRUE(effect.isQuiet(*node)) << "still running long after its tail died";
        const Stereo after = graph.graph.pull(5 * kSecond);
        EXPECT_TRUE(allZero(after.left, 0, after.left.size()));
        EXPECT_TRUE(allZero(after.right, 0, after.right.size()));
    }
}

TEST(AnEffectOnSilence, StaysAwakeWhileItsTailIsAudible) {
    // Half the tail in: the echo or the room is far below hearing but above
    // the threshold, and the effect must keep computing it.
    for (const Effect& effect : effects()) {
        SCOPED_TRACE(effect.name);
        auto node = effect.make();
        EffectOnASource graph(node, [](std::size_t frame) { return frame == 0 ? 1.0f : 0.0f; });
        const Stereo out =
            graph.graph.pull(static_cast<std::size_t>(effect.tailSeconds / 2 * kSecond));
        EXPECT_FALSE(effect.isQuiet(*node));
        EXPECT_FALSE(allZero(out.left, out.left.size() - kSecond, out.left.size()));
    }
}

TEST(AnEffectOnSilence, RendersANoteAfterGoingQuietAsANewEffectWould) {
    for (const Effect& effect : effects()) {
        SCOPED_TRACE(effect.name);
        const auto noteStart = static_cast<std::size_t>((effect.tailSeconds + 3.0) * kSecond) + 123;
        const std::size_t length = 4 * kSecond;

        auto rested = effect.make();
        EffectOnASource restedGraph(rested, [noteStart](std::size_t frame) {
            if (frame == 0) return 1.0f;  // an impulse, long before
            return frame >= noteStart ? note(frame - noteStart) : 0.0f;
        });
        restedGraph.graph.pull(noteStart);
        ASSERT_TRUE(effect.isQuiet(*rested));
        const Stereo woken = restedGraph.graph.pull(length);
        EXPECT_FALSE(effect.isQuiet(*rested)) << "the note must wake it in the same pull";

        auto fresh = effect.make();
        EffectOnASource freshGraph(fresh, note);
        const Stereo reference = freshGraph.graph.pull(length);

        double worst = 0.0;
        for (std::size_t i = 0; i < length; ++i) {
            worst = std::max<double>(worst, std::abs(woken.left[i] - reference.left[i]));
            worst = std::max<double>(worst, std::abs(woken.right[i] - reference.right[i]));
        }
        EXPECT_LT(worst, 1e-6);
        EXPECT_GT(test::sumOfSquares(woken.left), 1.0) << "the note must sound";
    }
}

}  // namespace
}  // namespace varnelo::synth
