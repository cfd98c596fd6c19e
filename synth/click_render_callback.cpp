// SPDX-License-Identifier: GPL-3.0-or-later
#include "synth/click_render_callback.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "synth/render_callback_output.h"
#include "synth/sounding_voices.h"
#include "synth/units.h"
#include "synth/vector_math.h"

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

namespace {

// The frame-by-frame renderer, with the scalar sin and exp: the reference.
void renderClickVoicesScalar(VoicePool& voices, ClickNoise& noise, std::uint32_t frameCount,
                             const detail::RenderOutput& out) {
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

constexpr std::uint32_t kBlock = 64;

// One click's block: its ages, its copied parameters, and at the end what
// it adds to each frame it sounds in. Only the first `length` frames are
// ever written or read, so the arrays here and in shapeClick are left
// unfilled: zeroing them cost a tenth of the render.
struct ClickBlock {
    std::uint32_t length = 0;  // frames it sounds in, from the first
    std::int64_t profile = 0;
    double amplitude = 0.0;
    alignas(32) std::array<double, kBlock> age;
    alignas(32) std::array<double, kBlock> noise;
    alignas(32) std::array<double, kBlock> added;
};

// Advances `voice` through up to `frames` frames as the reference does and
// notes its ages. Returns false when it ended within them (its flag
// cleared, as the last access).
bool advanceClick(Voice& voice, std::uint32_t frames, ClickBlock& block) {
    double age = voice.age;
    std::uint32_t length = 0;
    bool sounding = true;
    while (length < frames) {
        block.age[length++] = age;
        age = age + kFrameTime;
        if (age > voice.duration) {
            sounding = false;
            break;
        }
    }
    block.length = length;
    block.profile = voice.profile;
    block.amplitude = static_cast<double>(voice.amplitude);
    voice.age = age;
    if (!sounding) voice.active.store(false, std::memory_order_release);
    return sounding;
}

bool drawsNoise(std::int64_t profile) {
    return profile >= 0 && profile < kClickProfileCount;
}

// What the click adds to each of its frames, from its ages and noise.
void shapeClick(ClickBlock& block) {
    const std::uint32_t n = block.length;
    const auto& t = block.age;
    alignas(32) std::array<double, kBlock> tone;
    alignas(32) std::array<double, kBlock> toneDecay;
    alignas(32) std::array<double, kBlock> noiseDecay;
    double omega = 0.0, toneRate = 0.0, noiseRate = 0.0, toneGain = 0.0, noiseGain = 0.0;
    double noiseDelay = 0.0;
    switch (block.profile) {
        case 0:
            omega = kOmega120, toneRate = -120.0, noiseRate = -180.0, toneGain = 0.45,
            noiseGain = 0.55;
            break;
        case 1:
            omega = kOmega350, toneRate = -160.0, noiseRate = -220.0, toneGain = 0.3,
            noiseGain = 0.7;
            break;
        case 2:
            omega = kOmega4500, toneRate = -1000.0, noiseRate = -220.0, toneGain = 0.65,
            noiseGain = 0.35, noiseDelay = 0.008;
            break;
        case 3:
            omega = kOmega1500, toneRate = -20.0, noiseRate = -250.0, toneGain = 0.12,
            noiseGain = 0.8;
            break;
        default:
            for (std::uint32_t k = 0; k < n; ++k) block.added[k] = block.amplitude * 0.0;
            return;
    }
    for (std::uint32_t k = 0; k < n; ++k) {
        tone[k] = omega * t[k];
        toneDecay[k] = toneRate * t[k];
        noiseDecay[k] = noiseRate * (t[k] - noiseDelay);
    }
    sinArray(tone.data(), tone.data(), n);
    expArray(toneDecay.data(), toneDecay.data(), n);
    expArray(noiseDecay.data(), noiseDecay.data(), n);
    for (std::uint32_t k = 0; k < n; ++k) {
        const double toned = toneGain * tone[k] * toneDecay[k];
        const double noisy = noiseGain * block.noise[k] * noiseDecay[k];
        double v;
        switch (block.profile) {
            case 2:
                v = toned;
                if (t[k] > 0.008) v += noisy;
                break;
            case 3:
                v = noisy + toned;  // the reference adds the noise first
                break;
            default:
                v = toned + noisy;
                break;
        }
        block.added[k] = block.amplitude * v;
    }
}

// A block at a time, click by click, with sin and exp over arrays; the
// noise is drawn frame by frame in slot order, as the reference draws it.
// The clicks sounding when the call begins are rendered.
void renderClickVoicesInBlocks(VoicePool& voices, ClickNoise& noise, std::uint32_t frameCount,
                               const detail::RenderOutput& out) {
    detail::SoundingVoices sounding(voices);
    std::array<ClickBlock, VoicePool::kSize> blocks;
    for (std::uint32_t start = 0; start < frameCount; start += kBlock) {
        const std::uint32_t frames = std::min(kBlock, frameCount - start);
        const std::size_t rendered = sounding.size();
        sounding.keepIf([&](std::size_t i, std::size_t slot) {
            return advanceClick(voices[slot], frames, blocks[i]);
        });
        // A copy the compiler keeps in registers: drawing from the caller's
        // own would store and reload its state at every draw.
        ClickNoise draws = noise;
        for (std::uint32_t k = 0; k < frames; ++k) {
            for (std::size_t i = 0; i < rendered; ++i) {
                if (k < blocks[i].length && drawsNoise(blocks[i].profile)) {
                    blocks[i].noise[k] = noiseValue(draws.next());
                }
            }
        }
        noise = draws;
        for (std::size_t i = 0; i < rendered; ++i) shapeClick(blocks[i]);
        detail::mixBlocks(blocks, rendered, start, frames, out);
    }
}

}  // namespace

void renderClickVoices(VoicePool& voices, ClickNoise& noise, std::uint32_t frameCount,
                       ChannelBuffers channels) {
    const detail::RenderOutput out = detail::RenderOutput::of(channels);
    if (!voices.anyActive()) {
        out.fillZero(frameCount);
        return;
    }
    if (vectorMathEnabled()) {
        renderClickVoicesInBlocks(voices, noise, frameCount, out);
    } else {
        renderClickVoicesScalar(voices, noise, frameCount, out);
    }
}

}  // namespace varnelo::synth
