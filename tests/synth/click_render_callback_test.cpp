// SPDX-License-Identifier: GPL-3.0-or-later
#include "synth/click_render_callback.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "render_output.h"

using namespace varnelo::synth;
using varnelo::synth::testing::RenderOutput;

namespace {

constexpr std::uint64_t kSeed = 20260101;

std::vector<float> render(VoicePool& pool, ClickNoise& noise, std::uint32_t frames) {
    RenderOutput out(frames);
    renderClickVoices(pool, noise, frames, out.buffers());
    return out.channels[0];
}

// A key click as the engine triggers it: 0 Hz, 0.22, 0.2 s, rate 220.
void triggerClick(VoicePool& pool, std::int64_t model, double duration = 0.2) {
    pool.trigger(0.0, 0.22f, duration, model, 220.0f, true);
}

ClickNoise advanced(std::uint64_t seed, int draws) {
    ClickNoise noise(seed);
    for (int i = 0; i < draws; ++i) noise.next();
    return noise;
}

}  // namespace

TEST(ClickNoise, MapsTheFull32BitRangeOntoMinusOneToOne) {
    EXPECT_EQ(noiseValue(0), -1.0);
    EXPECT_EQ(noiseValue(4294967295u), 1.0);
    EXPECT_EQ(noiseValue(2147483648u), (2147483648.0 / 4294967295.0) * 2 - 1);
}

TEST(ClickNoise, ASeedGivesARepeatableStreamAndTheSystemSeedsDiffer) {
    ClickNoise a(kSeed), b(kSeed), c(kSeed + 1);
    for (int i = 0; i < 100; ++i) {
        const std::uint32_t x = a.next();
        EXPECT_EQ(x, b.next());
        (void)c.next();
    }
    EXPECT_NE(a, c);
    EXPECT_NE(ClickNoise::fromSystemEntropy(), ClickNoise::fromSystemEntropy());
}

// At t = 0 every sine term is 0: models 0, 1 and 3 start as pure noise at
// their weights, model 2 starts at exactly 0.
TEST(ClickRenderer, TheFirstFrameOfAClickIsItsModelsNoiseWeightTimesTheNoise) {
    struct Case {
        std::int64_t model;
        double noiseWeight;
    };
    for (const Case c : {Case{0, 0.55}, Case{1, 0.7}, Case{2, 0.0}, Case{3, 0.8}}) {
        SCOPED_TRACE(c.model);
        VoicePool pool;
        triggerClick(pool, c.model);
        ClickNoise noise(kSeed);
        const double n = noiseValue(ClickNoise(kSeed).next());
        const float sum = static_cast<float>(static_cast<double>(0.22f) * (c.noiseWeight * n));
        EXPECT_EQ(render(pool, noise, 1)[0], sum * 0.25f);
    }
}

// One draw per voice per frame for models 0..3 (model 2 also before its
// burst); none for a model outside 0..3.
TEST(ClickRenderer, DrawsOneNoiseValuePerSoundingClickPerFrameAndNoneForUnknownModels) {
    struct Case {
        std::int64_t model;
        int draws;
    };
    for (const Case c :
         {Case{0, 100}, Case{1, 100}, Case{2, 100}, Case{3, 100}, Case{4, 0}, Case{-1, 0}}) {
        SCOPED_TRACE(c.model);
        VoicePool pool;
        triggerClick(pool, c.model);
        ClickNoise noise(kSeed);
        render(pool, noise, 100);
        EXPECT_EQ(noise, advanced(kSeed, c.draws));
    }
}

TEST(ClickRenderer, ModelTwosNoiseIsAbsentUpToFrame352AndPresentFrom353) {
    // Only the noise depends on the seed: two seeds agree exactly where the
    // burst has not begun.
    std::vector<float> renders[2];
    for (int i = 0; i < 2; ++i) {
        VoicePool pool;
        triggerClick(pool, 2);
        ClickNoise noise(kSeed + static_cast<std::uint64_t>(i));
        renders[i] = render(pool, noise, 400);
    }
    for (std::size_t frame = 0; frame < 353; ++frame)
        ASSERT_EQ(renders[0][frame], renders[1][frame]) << "frame " << frame;
    for (std::size_t frame = 353; frame < 400; ++frame)
        EXPECT_NE(renders[0][frame], renders[1][frame]) << "frame " << frame;
}

TEST(ClickRenderer, AClickIsHeardFor8820FramesThenItsSlotIsFree) {
    VoicePool pool;
    triggerClick(pool, 0);
    ClickNoise noise(kSeed);
    std::vector<float> samples = render(pool, noise, 8819);
    EXPECT_TRUE(pool[0].active.load());
    const std::vector<float> rest = render(pool, noise, 100);
    EXPECT_FALSE(pool[0].active.load());
    samples.insert(samples.end(), rest.begin(), rest.end());
    std::size_t heard = 0;
    for (float s : samples) heard += s != 0.0f;
    EXPECT_EQ(heard, 8820u);
    EXPECT_NE(samples[8819], 0.0f);
}

TEST(ClickRenderer, AClickOfAnUnknownModelIsSilentButHoldsItsSlotForItsDuration) {
    VoicePool pool;
    triggerClick(pool, 7);
    ClickNoise noise(kSeed);
    for (float s : render(pool, noise, 8819)) ASSERT_EQ(s, 0.0f);
    EXPECT_TRUE(pool[0].active.load());
    render(pool, noise, 1);
    EXPECT_FALSE(pool[0].active.load());
}

TEST(ClickRenderer, IgnoresTheStoredPitchDecayRateAndPhase) {
    VoicePool plain, odd;
    for (int model = 0; model < 4; ++model) {
        triggerClick(plain, model);
        odd.trigger(880.0, 0.22f, 0.2, model, 3.0f, true);
    }
    ClickNoise a(kSeed), b(kSeed);
    EXPECT_EQ(render(plain, a, 2000), render(odd, b, 2000));
    EXPECT_EQ(odd[0].phase, 0.0);
}
