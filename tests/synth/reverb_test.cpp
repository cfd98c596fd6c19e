// SPDX-License-Identifier: GPL-3.0-or-later
#include "synth/reverb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "synth/audio_source_node.h"
#include "tests/support/offline_graph.h"

namespace varnelo::synth {
namespace {

using test::Stereo;

// The reverb's answer to one unit impulse on both channels, rendered in
// 512-frame pulls as the graph would (or in pulls of `slice` frames).
Stereo impulseResponse(Reverb& reverb, std::size_t frames, std::uint32_t slice = 512) {
    auto source = std::make_shared<AudioSourceNode>(
        [](bool&, const AudioTimeStamp& ts, std::uint32_t n, ChannelBuffers channels) {
            for (std::uint32_t b = 0; b < channels.size(); ++b) {
                std::fill_n(channels[b], n, 0.0f);
                if (ts.sampleTime == 0 && n > 0) channels[b][0] = 1.0f;
            }
            return 0;
        });
    test::OfflineEngine graph;
    std::shared_ptr<Reverb> node(&reverb, [](Reverb*) {});
    graph.engine.attachNode(source);
    graph.engine.attachNode(node);
    const auto format = AudioFormat::standard(44100, 2);
    graph.engine.connect(source, node, format);
    graph.engine.connect(node, graph.engine.mainMixerNode(), format);
    EXPECT_EQ(graph.engine.start(), nullptr);
    return graph.pull(frames, slice);
}

class CathedralReverb : public ::testing::Test {
  protected:
    void SetUp() override {
        reverb.setWetDryMix(100);
        reverb.loadFactoryPreset(static_cast<int>(ReverbPreset::cathedral));
        response = impulseResponse(reverb, 12 * 44100);
    }
    Reverb reverb;
    Stereo response;
};

TEST_F(CathedralReverb, DecaysInFourToSevenSecondsAtMidFrequencies) {
    for (const auto* channel : {&response.left, &response.right}) {
        const double octave1k = test::rt60(test::bandPass(*channel, 1000.0, 1.41));
        const double octave500 = test::rt60(test::bandPass(*channel, 500.0, 1.41));
        RecordProperty("rt60_1k", std::to_string(octave1k));
        EXPECT_GT(octave1k, 4.0);
        EXPECT_LT(octave1k, 7.0);
        EXPECT_GT(octave500, 4.0);
        EXPECT_LT(octave500, 7.0);
        std::printf("RT60 500 Hz %.2f s, 1 kHz %.2f s\n", octave500, octave1k);
    }
}

TEST_F(CathedralReverb, LetsHighFrequenciesDieAwaySoonerThanLows) {
    const double mid = test::rt60(test::bandPass(response.left, 1000.0, 1.41));
    const double high = test::rt60(test::bandPass(response.left, 8000.0, 1.41));
    std::printf("RT60 1 kHz %.2f s, 8 kHz %.2f s\n", mid, high);
    EXPECT_LT(high, 0.7 * mid);
}

TEST_F(CathedralReverb, GivesLeftAndRightDifferentDecorrelatedTails) {
    const std::size_t from = 4410, to = 3 * 44100;  // 0.1 s to 3 s
    const double rho = test::correlation(response.left, response.right, from, to);
    std::printf("left/right correlation %.3f\n", rho);
    EXPECT_LT(std::abs(rho), 0.2);
    EXPECT_NE(response.left, response.right);
    // Both channels carry the tail with about the same energy.
    const double ratio = test::sumOfSquares(response.left) / test::sumOfSquares(response.right);
    EXPECT_NEAR(ratio, 1.0, 0.25);
}

TEST_F(CathedralReverb, BuildsADenseTailWithoutDistinctRingingEchoes) {
    for (double seconds : {0.3, 0.6, 1.0, 2.0}) {
        const auto at = static_cast<std::size_t>(seconds * 44100);
        EXPECT_GT(test::echoDensity(response.left, at), 0.85) << "at " << seconds << " s";
        EXPECT_GT(test::echoDensity(response.right, at), 0.85) << "at " << seconds << " s";
    }
}

TEST_F(CathedralReverb, KeepsTheTailsEnergyBelowTheInputs) {
    // Summed over the whole response, the wet tail carries less energy than
    // the impulse that caused it, so long notes do not pile up past full
    // scale.
    const double energy = test::sumOfSquares(response.left);
    std::printf("wet impulse response energy %.3f, peak %.4f\n", energy,
                *std::max_element(response.left.begin(), response.left.end()));
    EXPECT_GT(energy, 0.1);
    EXPECT_LT(energy, 0.8);
}

TEST(Reverb, AnswersHeldTonesOfAnyPitchAtSimilarLevelsOnBothSides) {
    // Half-second tones from 200 Hz to 2 kHz: a network whose resonances
    // stood still would answer some pitches far louder than others (an
    // exponentially distributed energy spreads 5.6 dB), and one side far
    // louder than the other.
    std::vector<double> levels, sides;
    for (int k = 0; k < 60; ++k) {
        const double hertz = 200.0 * std::pow(10.0, k / 60.0);
        Reverb reverb;
        reverb.setWetDryMix(100);
        reverb.loadFactoryPreset(static_cast<int>(ReverbPreset::cathedral));
        auto tone = std::make_shared<AudioSourceNode>(
            [hertz](bool&, const AudioTimeStamp& ts, std::uint32_t n, ChannelBuffers channels) {
                for (std::uint32_t i = 0; i < n; ++i) {
                    const double t = (ts.sampleTime + i) / 44100.0;
                    const float v =
                        t < 0.5 ? static_cast<float>(std::sin(2 * M_PI * hertz * t)) : 0;
                    channels[0][i] = v;
                    channels[1][i] = v;
                }
                return 0;
            });
        test::OfflineEngine graph;
        std::shared_ptr<Reverb> node(&reverb, [](Reverb*) {});
        graph.engine.attachNode(tone);
        graph.engine.attachNode(node);
        const auto format = AudioFormat::standard(44100, 2);
        graph.engine.connect(tone, node, format);
        graph.engine.connect(node, graph.engine.mainMixerNode(), format);
        ASSERT_EQ(graph.engine.start(), nullptr);
        const Stereo out = graph.pull(4 * 44100);
        const double left = 10 * std::log10(test::sumOfSquares(out.left));
        const double right = 10 * std::log10(test::sumOfSquares(out.right));
        levels.push_back(left);
        levels.push_back(right);
        sides.push_back(left - right);
    }
    auto meanAndSpread = [](const std::vector<double>& x) {
        double sum = 0, squares = 0;
        for (double v : x) {
            sum += v;
            squares += v * v;
        }
        const double mean = sum / x.size();
        return std::pair{mean, std::sqrt(squares / x.size() - mean * mean)};
    };
    const auto [level, levelSpread] = meanAndSpread(levels);
    const auto [side, sideSpread] = meanAndSpread(sides);
    std::printf("tone answers: spread %.2f dB; left minus right %.2f dB, spread %.2f dB\n",
                levelSpread, side, sideSpread);
    EXPECT_LT(levelSpread, 3.6);
    EXPECT_LT(std::abs(side), 1.5);
    EXPECT_LT(sideSpread, 4.0);
}

TEST(Reverb, MixesDryAndWetByTheWetDryPercentage) {
    Reverb reverb;
    reverb.setWetDryMix(60);
    reverb.loadFactoryPreset(static_cast<int>(ReverbPreset::cathedral));
    const Stereo mixed = impulseResponse(reverb, 44100);
    // The pre-delay holds the wet path back for 30 ms: at first only the dry
    // share is heard.
    EXPECT_FLOAT_EQ(mixed.left[0], 0.4f);
    EXPECT_FLOAT_EQ(mixed.right[0], 0.4f);
    for (std::size_t i = 1; i < 1300; ++i) ASSERT_EQ(mixed.left[i], 0.0f) << i;
    EXPECT_GT(test::sumOfSquares(mixed.left, 1323), 0.0);
}

TEST(Reverb, KeepsItsMixWhenAPresetIsLoadedAndIgnoresUnknownPresets) {
    Reverb reverb;
    reverb.setWetDryMix(60);
    reverb.loadFactoryPreset(8);
    EXPECT_FLOAT_EQ(reverb.wetDryMix(), 60.0f);
    EXPECT_EQ(reverb.factoryPreset(), 8);
    reverb.loadFactoryPreset(13);
    reverb.loadFactoryPreset(-1);
    EXPECT_EQ(reverb.factoryPreset(), 8);
    reverb.setWetDryMix(140);
    EXPECT_FLOAT_EQ(reverb.wetDryMix(), 100.0f);
}

TEST(Reverb, SoundsTheSameWhateverSizeThePullsAre) {
    // The network runs in blocks of its own; pulls that end part-way
    // through a block, or hold less than one, must not change a sample.
    auto render = [](std::uint32_t slice) {
        Reverb reverb;
        reverb.setWetDryMix(60);
        reverb.loadFactoryPreset(static_cast<int>(ReverbPreset::cathedral));
        return impulseResponse(reverb, 2 * 44100, slice);
    };
    const Stereo reference = render(512);
    for (std::uint32_t slice : {1u, 37u, 256u, 1000u}) {
        const Stereo sliced = render(slice);
        EXPECT_EQ(sliced.left, reference.left) << slice << "-frame pulls";
        EXPECT_EQ(sliced.right, reference.right) << slice << "-frame pulls";
    }
}

TEST(Reverb, FallsToExactSilenceLongAfterItsInputStops) {
    Reverb reverb;
    reverb.setWetDryMix(100);
    reverb.loadFactoryPreset(static_cast<int>(ReverbPreset::smallRoom));
    const Stereo response = impulseResponse(reverb, 40 * 44100);
    // With denormals flushed the tail reaches zero rather than creeping
    // through the slow denormal range.
    for (std::size_t i = response.left.size() - 4410; i < response.left.size(); ++i) {
        ASSERT_EQ(response.left[i], 0.0f);
    }
}

}  // namespace
}  // namespace varnelo::synth
