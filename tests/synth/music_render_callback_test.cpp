// SPDX-License-Identifier: GPL-3.0-or-later
#include "synth/music_render_callback.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "render_output.h"

using namespace varnelo::synth;
using varnelo::synth::testing::RenderOutput;

namespace {

// Renders `frames` frames of `pool` and returns the first channel.
std::vector<float> render(VoicePool& pool, std::uint32_t frames) {
    RenderOutput out(frames);
    renderMusicVoices(pool, frames, out.buffers());
    return out.channels[0];
}

// One voice placed at a given phase and age, amplitude 1, rendered for one
// frame: the sample is the wave value times the envelope, times 0.25.
float firstSample(std::int64_t profile, double phase, double age, float decayRate) {
    VoicePool pool;
    pool.trigger(440.0, 1.0f, 10.0, profile, decayRate, false);
    pool[0].phase = phase;
    pool[0].age = age;
    return render(pool, 1)[0];
}

float expectedSample(double valueTimesEnvelope) {
    return static_cast<float>(valueTimesEnvelope) * 0.25f;
}

struct ShapeCase {
    const char* what;
    std::int64_t profile;
    double phase;
    double age;
    float decayRate;
    double valueTimesEnvelope;
};

}  // namespace

TEST(MusicRenderer, ShapesEachWaveformAndEnvelopeAtTheTellingPhasesAndAges) {
    const double quarter = kTwoPi * 0.25;  // d = 0.25 exactly
    const double threeQuarters = kTwoPi * 0.75;
    const double justBelowPi = std::nextafter(kPi, 0.0);
    const double justBeforeAttackEnds = std::nextafter(0.25, 0.0);
    const ShapeCase cases[] = {
        {"triangle peaks at d = 0.25", 0, quarter, 0.0, 6.5f, 1.0},
        {"triangle troughs at d = 0.75", 0, threeQuarters, 0.0, 6.5f, -1.0},
        {"triangle crosses zero at d = 0.5", 0, kPi, 0.0, 6.5f, 0.0},
        {"triangle decays by exp(-rate × age)", 0, quarter, 0.5, 2.0f, std::exp(-1.0)},
        {"square is +0.4 below π", 1, justBelowPi, 0.0, 8.0f, 0.4},
        {"square is -0.4 at exactly π", 1, kPi, 0.0, 8.0f, -0.4},
        {"sine attack rises linearly: half way at 0.125 s", 2, quarter, 0.125, 1.0f, 0.5},
        {"sine attack ends just below 1", 2, quarter, justBeforeAttackEnds, 5.0f,
         4 * justBeforeAttackEnds},
        {"sine decay starts at exactly 1 at 0.25 s: no jump", 2, quarter, 0.25, 5.0f, 1.0},
        {"sine decay is measured from 0.25 s", 2, quarter, 0.35, 5.0f,
         std::exp(-5.0 * (0.35 - 0.25))},
        {"two partials: 0.6 sin p + 0.4 sin 2.001p", 3, quarter, 0.0, 3.5f,
         0.6 + 0.4 * std::sin(2.001 * quarter)},
        {"profile 4 is silent", 4, quarter, 0.0, 1.0f, 0.0},
        {"a negative profile is silent", -1, quarter, 0.0, 1.0f, 0.0},
        {"a large profile is silent", 99, quarter, 0.0, 1.0f, 0.0},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(firstSample(c.profile, c.phase, c.age, c.decayRate),
                  expectedSample(c.valueTimesEnvelope));
    }
}

TEST(MusicRenderer, AnEnvelopeJumpAtTheEndOfTheAttackWouldShowBetweenNeighbouringFrames) {
    // Frames straddling 0.25 s move by about one frame's worth of attack
    // (4/s × 1/44100 s × gain 0.25); restarting the decay from 0 s instead
    // would drop by a quarter at once.
    VoicePool pool;
    pool.trigger(0.0, 1.0f, 10.0, 2, 1.0f, false);
    pool[0].phase = kTwoPi * 0.25;  // sin = 1, held there by a zero step
    pool[0].age = 0.25 - 2 * kFrameTime;
    const std::vector<float> samples = render(pool, 4);
    for (std::size_t i = 1; i < samples.size(); ++i)
        EXPECT_NEAR(samples[i], samples[i - 1], 2 * kFrameTime);
}

TEST(MusicRenderer, APhaseOfExactlyTwoPiIsNotWrappedButAnythingBeyondIs) {
    VoicePool pool;
    pool.trigger(0.0, 1.0f, 10.0, 0, 0.0f, false);
    pool[0].phase = kPi;
    pool[0].phaseIncrement = kPi;  // π + π is exactly 2π
    render(pool, 1);
    EXPECT_EQ(pool[0].phase, kTwoPi);
    render(pool, 1);
    EXPECT_EQ(pool[0].phase, (kTwoPi + kPi) - kTwoPi);
}

TEST(MusicRenderer, AgeAdvancesByRepeatedAdditionOfTheFrameTime) {
    VoicePool pool;
    pool.trigger(440.0, 1.0f, 10.0, 0, 1.0f, false);
    render(pool, 1000);
    double age = 0;
    for (int i = 0; i < 1000; ++i) age += 2.2675736961451248e-05;
    EXPECT_EQ(pool[0].age, age);
}

// A voice sounds until the frame in which its age first exceeds its duration,
// that frame included: a 0.5 s note for 22050 frames, a 0 s note for one.
TEST(MusicRenderer, AVoiceIsHeardUntilTheFrameItsAgeExceedsItsDurationAndThenFreed) {
    struct Case {
        std::int64_t profile;
        double duration;
        std::uint32_t frames;
    };
    for (const Case c : {Case{1, 0.5, 22050}, Case{1, 0.0, 1}, Case{1, -3.0, 1},
                         Case{4, 0.5, 22050}, Case{99, 0.0, 1}}) {
        SCOPED_TRACE(::testing::Message() << "profile " << c.profile << ", " << c.duration << " s");
        VoicePool pool;
        pool.trigger(440.0, 0.5f, c.duration, c.profile, 0.0f, false);
        std::vector<float> samples = render(pool, c.frames - 1);
        EXPECT_TRUE(pool[0].active.load());
        const std::vector<float> rest = render(pool, 100);
        EXPECT_FALSE(pool[0].active.load());
        samples.insert(samples.end(), rest.begin(), rest.end());
        std::size_t heard = 0;
        for (float s : samples) heard += s != 0.0f;
        EXPECT_EQ(heard, c.profile == 1 ? c.frames : 0u);
        if (c.profile == 1) {
            EXPECT_NE(samples[c.frames - 1], 0.0f);
        }
    }
}

TEST(MusicRenderer, MixesVoicesWithAFixedGainNeitherNormalisedNorClipped) {
    VoicePool pool;
    for (int i = 0; i < 16; ++i) pool.trigger(0.0, 1.0f, 1.0, 1, 0.0f, false);  // each +0.4
    EXPECT_NEAR(render(pool, 1)[0], 16 * 0.4 * 0.25, 1e-6);
}

TEST(MusicRenderer, KeepsTheRunningSumInSinglePrecisionVoiceByVoice) {
    // Each small voice adds 4e-8 to 1, less than half a 32-bit step there, so
    // a 32-bit running sum stays exactly 1; a 64-bit sum rounded once at the
    // end would keep their 1.2e-7 and land one step above.
    VoicePool pool;
    pool.trigger(0.0, 2.5f, 1.0, 1, 0.0f, false);  // 2.5 × 0.4 = 1
    for (int i = 0; i < 3; ++i) pool.trigger(0.0, 1e-7f, 1.0, 1, 0.0f, false);
    EXPECT_EQ(render(pool, 1)[0], 0.25f);
}
