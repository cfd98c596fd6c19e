// SPDX-License-Identifier: GPL-3.0-or-later
#include "synth/vector_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "render_output.h"
#include "synth/click_render_callback.h"
#include "synth/music_render_callback.h"

using namespace varnelo::synth;
using varnelo::synth::testing::RenderOutput;

namespace {

// Runs `body` with the vector functions, then puts the scalar ones back.
void withVectorMath(const std::function<void()>& body) {
    // The scalar path comes back only if `body` returns normally, so it must not throw. A failed
    // ASSERT inside it merely returns from the lambda, and the switch is still reset.
    setVectorMathEnabled(true);
    body();
    setVectorMathEnabled(false);
}

TEST(VectorMath, SinAndExpAgreeWithTheScalarFunctionsToAboutAnUlp) {
    if (!cpuHasVectorMath()) GTEST_SKIP() << "this CPU has no AVX2 with FMA";
    // `apply` takes input, output and count; `reference` is the standard function for a single
    // value.
    struct Range {
        const char* what;
        void (*apply)(const double*, double*, std::size_t);
        double (*reference)(double);
        double from, to;
    };
    const Range ranges[] = {
        {"sin over a phase", sinArray, [](double x) { return std::sin(x); }, 0.0, 6.3},
        {"sin of a click's tone", sinArray, [](double x) { return std::sin(x); }, 0.0, 5700.0},
        {"exp of a decay", expArray, [](double x) { return std::exp(x); }, -750.0, 0.0},
    };
    for (const Range& range : ranges) {
        SCOPED_TRACE(range.what);
        // 1001 values: the last is one of the one-to-three left over.
        std::vector<double> in(1001), out(1001);
        for (std::size_t i = 0; i < in.size(); ++i) {
            // Spreads the inputs evenly with both ends included: index 0 gives `from` and index
            // 1000 gives `to`, so the exponential is sampled every 0.75.
            in[i] = range.from + (range.to - range.from) * static_cast<double>(i) / 1000.0;
        }
        withVectorMath([&] { range.apply(in.data(), out.data(), in.size()); });
        for (std::size_t i = 0; i < in.size(); ++i) {
            const double expected = range.reference(in[i]);
            // No expected value in these ranges exceeds 1 in size, so the bound is an absolute
            // 4e-16. That also suits the far end of the decay, where exp(-750) underflows to 0 and
            // a relative bound would be useless.
            ASSERT_NEAR(out[i], expected, 4e-16 * std::fmax(1.0, std::fabs(expected)))
                << "at " << in[i];
        }
    }
}

// Voices of every profile, at phases and ages where each waveform and
// envelope changes branch, some ending within the render.
void triggerMix(VoicePool& pool, bool isClick) {
    const double frequencies[] = {220.0, 440.0, 1318.5, 98.0};
    for (std::int64_t i = 0; i < 14; ++i) {
        const std::int64_t profile = i % (isClick ? kClickProfileCount : kMusicProfileCount);
        const double duration = isClick ? 0.2 : 0.3 + 0.1 * static_cast<double>(i);
        pool.trigger(frequencies[i % 4], 0.05f + 0.05f * static_cast<float>(i % 5), duration,
                     profile, isClick ? 220.0f : 1.5f + static_cast<float>(i), isClick);
        Voice& voice = pool[static_cast<std::size_t>(i)];
        voice.phase = 0.37 * static_cast<double>(i);
        // Some far into their notes, some about to end, two at the start.
        voice.age = i < 2 ? 0.0 : duration * (0.05 * static_cast<double>(i)) + 0.24 * (i % 3 == 0);
        if (voice.age >= duration) voice.age = duration - 700 * kFrameTime;
    }
}

// What one run leaves behind. `phases` has one entry more than `ages`: the next noise number is
// appended, so comparing the phases compares the noise streams too.
struct Rendered {
    std::vector<float> samples;
    std::vector<double> phases, ages;
    std::vector<bool> active;
};

Rendered renderTwice(bool isClick, std::uint32_t frames, bool vector) {
    VoicePool pool;
    triggerMix(pool, isClick);
    ClickNoise noise(99);
    Rendered result;
    const auto run = [&] {
        for (int call = 0; call < 2; ++call) {
            RenderOutput out(frames);
            if (isClick) {
                renderClickVoices(pool, noise, frames, out.buffers());
            } else {
                renderMusicVoices(pool, frames, out.buffers());
            }
            result.samples.insert(result.samples.end(), out.channels[0].begin(),
                                  out.channels[0].end());
        }
    };
    if (vector) {
        withVectorMath(run);
    } else {
        run();
    }
    for (std::size_t i = 0; i < pool.size(); ++i) {
        result.phases.push_back(pool[i].phase);
        result.ages.push_back(pool[i].age);
        result.active.push_back(pool[i].active.load());
    }
    // The noise stream is where the scalar path leaves it.
    result.phases.push_back(static_cast<double>(noise.next()));
    return result;
}

TEST(VectorMath, TheRenderersGiveTheScalarReferencesOutputWithin1e12AndTheSameVoiceState) {
    if (!cpuHasVectorMath()) GTEST_SKIP() << "this CPU has no AVX2 with FMA";
    for (const bool isClick : {false, true}) {
        // Whole blocks, a block and a frame, less than a block, one frame, a
        // device period with voices ending inside it.
        for (const std::uint32_t frames : {1u, 63u, 64u, 65u, 256u, 4410u}) {
            SCOPED_TRACE(std::string(isClick ? "clicks, " : "music, ") + std::to_string(frames) +
                         " frames");
            const Rendered scalar = renderTwice(isClick, frames, false);
            const Rendered vector = renderTwice(isClick, frames, true);
            ASSERT_EQ(vector.samples.size(), scalar.samples.size());
            double worst = 0.0;
            for (std::size_t i = 0; i < scalar.samples.size(); ++i) {
                worst = std::fmax(worst, std::fabs(static_cast<double>(vector.samples[i]) -
                                                   static_cast<double>(scalar.samples[i])));
            }
            EXPECT_LE(worst, 1e-12);
            EXPECT_EQ(vector.phases, scalar.phases);
            EXPECT_EQ(vector.ages, scalar.ages);
            EXPECT_EQ(vector.active, scalar.active);
        }
    }
}

}  // namespace
