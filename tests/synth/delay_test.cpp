// SPDX-License-Identifier: GPL-3.0-or-later
#include "synth/delay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "synth/audio_source_node.h"
#include "tests/support/offline_graph.h"

namespace varnelo::synth {
namespace {

// The delay as the music path sets it: 0.4 s (the float 0.4 widened), 45 %
// feedback, 25 % wet, the default 15 kHz low-pass in the loop.
class EchoOfAnImpulse : public ::testing::Test {
  protected:
    void SetUp() override {
        delay->setDelayTime(0.4000000059604645);
        delay->setFeedback(45);
        delay->setWetDryMix(25);
        auto impulse = std::make_shared<AudioSourceNode>(
            [](bool&, const AudioTimeStamp& ts, std::uint32_t n, ChannelBuffers channels) {
                for (std::uint32_t b = 0; b < channels.size(); ++b) {
                    std::fill_n(channels[b], n, 0.0f);
                    if (ts.sampleTime == 0 && n > 0) channels[b][0] = 1.0f;
                }
                return 0;
            });
        graph.engine.attachNode(impulse);
        graph.engine.attachNode(delay);
        const auto format = AudioFormat::standard(44100, 2);
        graph.engine.connect(impulse, delay, format);
        graph.engine.connect(delay, graph.engine.mainMixerNode(), format);
        ASSERT_EQ(graph.engine.start(), nullptr);
        out = graph.pull(4 * 17640);
    }

    std::shared_ptr<Delay> delay = std::make_shared<Delay>();
    test::OfflineEngine graph;
    test::Stereo out;
    // Share of a sample that the 15 kHz one-pole low-pass passes at once.
    const double lowPass = 1.0 - std::exp(-2.0 * M_PI * 15000.0 / 44100.0);
};

TEST_F(EchoOfAnImpulse, PassesThreeQuartersDryAndEchoesAQuarter17640FramesLater) {
    EXPECT_EQ(delay->delayFrames(), 17640u);
    EXPECT_FLOAT_EQ(out.left[0], 0.75f);
    EXPECT_FLOAT_EQ(out.left[17640], 0.25f);
    for (std::size_t i = 1; i < 35280; ++i) {
        if (i != 17640) {
            ASSERT_EQ(out.left[i], 0.0f) << "frame " << i;
        }
    }
    EXPECT_EQ(out.left, out.right);
}

TEST_F(EchoOfAnImpulse, FeedsBack45PercentThroughTheLowPassOnEachTrip) {
    // The second echo starts where the low-pass lets the first one through
    // and carries 45 % of it in all; the third 45 % of that.
    EXPECT_NEAR(out.left[35280], 0.25 * 0.45 * lowPass, 1e-6);
    EXPECT_NEAR(out.left[35281], 0.25 * 0.45 * lowPass * (1.0 - lowPass), 1e-6);
    double second = 0, third = 0;
    for (std::size_t i = 35280; i < 52920; ++i) second += out.left[i];
    for (std::size_t i = 52920; i < 70560; ++i) third += out.left[i];
    EXPECT_NEAR(second, 0.25 * 0.45, 1e-5);
    EXPECT_NEAR(third, 0.25 * 0.45 * 0.45, 1e-5);
}

TEST(Delay, ClampsEachParameterToItsRange) {
    Delay delay;
    struct Case {
        double time;
        float feedback, mix, cutoff;
        double wantTime;
        float wantFeedback, wantMix, wantCutoff;
    };
    const Case cases[] = {
        {0.4, 45, 25, 15000, 0.4, 45, 25, 15000},
        {-1, -150, -5, 1, 0, -100, 0, 10},
        {3, 150, 120, 30000, 2, 100, 100, 22050},
    };
    for (const Case& c : cases) {
        delay.setDelayTime(c.time);
        delay.setFeedback(c.feedback);
        delay.setWetDryMix(c.mix);
        delay.setLowPassCutoff(c.cutoff);
        EXPECT_DOUBLE_EQ(delay.delayTime(), c.wantTime);
        EXPECT_FLOAT_EQ(delay.feedback(), c.wantFeedback);
        EXPECT_FLOAT_EQ(delay.wetDryMix(), c.wantMix);
        EXPECT_FLOAT_EQ(delay.lowPassCutoff(), c.wantCutoff);
    }
    delay.setDelayTime(0);
    EXPECT_EQ(delay.delayFrames(), 1u);  // the shortest echo the line can make
}

}  // namespace
}  // namespace varnelo::synth
