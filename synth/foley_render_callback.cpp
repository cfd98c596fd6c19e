#include "synth/foley_render_callback.h"

#include <sys/random.h>

#include <chrono>
#include <cmath>

#include "synth/render_callback_output.h"

namespace varnelo::synth {

namespace {

std::uint64_t splitMix64(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Angular frequencies, 2π × Hz, each one 64-bit constant.
constexpr double kOmega120 = 753.9822368615503;
constexpr double kOmega350 = 2199.114857512855;
constexpr double kOmega4500 = 28274.33388230814;
constexpr double kOmega1500 = 9424.77796076938;

// t is the voice's age before this frame's update.
double clickValue(std::int64_t profile, double t, ClickNoise& noise) {
    switch (profile) {
        case 0: {
            const double n = noiseValue(noise.next());
            return 0.45 * std::sin(kOmega120 * t) * std::exp(-120.0 * t) +
                   0.55 * n * std::exp(-180.0 * t);
        }
        case 1: {
            const double n = noiseValue(noise.next());
            return 0.3 * std::sin(kOmega350 * t) * std::exp(-160.0 * t) +
                   0.7 * n * std::exp(-220.0 * t);
        }
        case 2: {
            // Drawn on every frame so the stream does not depend on when the
            // burst begins.
            const double n = noiseValue(noise.next());
            double v = 0.65 * std::sin(kOmega4500 * t) * std::exp(-1000.0 * t);
            if (t > 0.008) v += 0.35 * n * std::exp(-220.0 * (t - 0.008));
            return v;
        }
        case 3: {
            const double n = noiseValue(noise.next());
            return 0.8 * n * std::exp(-250.0 * t) +
                   0.12 * std::sin(kOmega1500 * t) * std::exp(-20.0 * t);
        }
        default:
            return 0.0;
    }
}

}  // namespace

ClickNoise::ClickNoise(std::uint64_t seed) {
    std::uint64_t x = seed;
    const std::uint64_t a = splitMix64(x);
    const std::uint64_t b = splitMix64(x);
    state_ = {static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(a >> 32),
              static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(b >> 32)};
    // xoshiro must not start from all zeros; splitmix64 practically never
    // gives that, but a stuck generator would be silent noise forever.
    if (state_ == std::array<std::uint32_t, 4>{}) state_[0] = 1;
}

ClickNoise ClickNoise::fromSystemEntropy() {
    std::uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
        // Without entropy the clicks still need noise, just not unpredictable
        // noise: fall back to the clock.
        seed =
            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return ClickNoise(seed);
}

void renderFoleyVoices(VoicePool& voices, ClickNoise& noise, std::uint32_t frameCount,
                       AudioBufferList& buffers) {
    const detail::RenderOutput out = detail::RenderOutput::of(buffers);
    if (!voices.anyActive()) {
        out.fillZero(frameCount);
        return;
    }
    for (std::uint32_t frame = 0; frame < frameCount; ++frame) {
        float sum = 0.0f;
        for (std::size_t slot = 0; slot < VoicePool::kSize; ++slot) {
            Voice& voice = voices[slot];
            if (!voice.active.load(std::memory_order_acquire)) continue;
            const double t = voice.age;
            const double v = clickValue(voice.profile, t, noise);
            sum = static_cast<float>(static_cast<double>(sum) +
                                     static_cast<double>(voice.amplitude) * v);
            const double nextAge = t + kFrameTime;
            voice.age = nextAge;
            if (nextAge > voice.duration) voice.active.store(false, std::memory_order_release);
        }
        out.write(frame, sum * 0.25f);
    }
}

}  // namespace varnelo::synth
