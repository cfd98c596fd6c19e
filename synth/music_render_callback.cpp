// SPDX-License-Identifier: GPL-3.0-or-later
#include "synth/music_render_callback.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "synth/render_callback_output.h"
#include "synth/sounding_voices.h"
#include "synth/units.h"
#include "synth/vector_math.h"

namespace varnelo::synth {

namespace {

struct WaveAndEnvelope {
    double value;
    double envelope;
};

// p and a are the phase and age before this frame's update.
WaveAndEnvelope shape(const Voice& voice, double p, double a) {
    const double decay = static_cast<double>(voice.decayRate);
    switch (voice.profile) {
        case 0: {  // triangle
            const double d = p / kTwoPi;
            const double v = d < 0.25 ? 4 * d : (d < 0.75 ? 2 - 4 * d : 4 * d - 4);
            return {v, std::exp(-decay * a)};
        }
        case 1:  // square; p == π already belongs to the low half
            return {p < kPi ? 0.4 : -0.4, std::exp(-decay * a)};
        case 2:  // sine with a linear attack that meets the decay at 1
            return {std::sin(p), a < 0.25 ? 4 * a : std::exp(-decay * (a - 0.25))};
        case 3:  // both partials ride the one wrapped phase
            return {0.6 * std::sin(p) + 0.4 * std::sin(2.001 * p), std::exp(-decay * a)};
        default:
            return {0.0, 1.0};
    }
}

}  // namespace

namespace {

// The frame-by-frame renderer, with the scalar sin and exp: the reference.
void renderMusicVoicesScalar(VoicePool& voices, std::uint32_t frameCount,
                             const detail::RenderOutput& out) {
    for (std::uint32_t frame = 0; frame < frameCount; ++frame) {
        float sum = 0.0f;
        for (std::size_t slot = 0; slot < VoicePool::kSize; ++slot) {
            Voice& voice = voices[slot];
            if (!voice.active.load(std::memory_order_acquire)) continue;
            const double p = voice.phase;
            const double a = voice.age;
            const WaveAndEnvelope w = shape(voice, p, a);
            // The running sum stays 32-bit; each voice is added in 64-bit.
            sum = static_cast<float>(static_cast<double>(sum) +
                                     (static_cast<double>(voice.amplitude) * w.value) * w.envelope);
            double nextPhase = p + voice.phaseIncrement;
            if (nextPhase > kTwoPi) nextPhase -= kTwoPi;
            voice.phase = nextPhase;
            const double nextAge = a + kFrameTime;
            voice.age = nextAge;
            // The voice was heard in this frame; the flag is our last access.
            if (nextAge > voice.duration) voice.active.store(false, std::memory_order_release);
        }
        out.write(frame, sum * 0.25f);
    }
}

constexpr std::uint32_t kBlock = 64;

// One voice's share of one block: what it adds to each frame it sounds in.
// Only the first `length` frames are ever written or read, so the arrays
// here and in the render below are left unfilled: zeroing them cost a tenth
// of the render.
struct VoiceBlock {
    std::uint32_t length = 0;  // frames it sounds in, from the first
    alignas(32) std::array<double, kBlock> added;
};

// Advances `voice` through up to `frames` frames exactly as the reference
// does, and fills `block` with what it adds to each. Returns false when the
// voice ended within them (its flag cleared, as the last access).
bool renderVoiceBlock(Voice& voice, std::uint32_t frames, VoiceBlock& block) {
    alignas(32) std::array<double, kBlock> p;
    alignas(32) std::array<double, kBlock> a;
    double phase = voice.phase;
    double age = voice.age;
    std::uint32_t length = 0;
    bool sounding = true;
    while (length < frames) {
        p[length] = phase;
        a[length] = age;
        ++length;
        double nextPhase = phase + voice.phaseIncrement;
        if (nextPhase > kTwoPi) nextPhase -= kTwoPi;
        phase = nextPhase;
        age = age + kFrameTime;
        if (age > voice.duration) {
            sounding = false;
            break;
        }
    }
    const std::int64_t profile = voice.profile;
    const double decay = static_cast<double>(voice.decayRate);
    const double amplitude = static_cast<double>(voice.amplitude);
    voice.phase = phase;
    voice.age = age;
    if (!sounding) voice.active.store(false, std::memory_order_release);
    // From here on only the copies are read: the slot may be reused.

    block.length = length;
    alignas(32) std::array<double, kBlock> envelope;
    alignas(32) std::array<double, kBlock> wave;
    for (std::uint32_t k = 0; k < length; ++k) {
        envelope[k] = profile == 2 ? -decay * (a[k] - 0.25) : -decay * a[k];
    }
    expArray(envelope.data(), envelope.data(), length);
    switch (profile) {
        case 0:
            for (std::uint32_t k = 0; k < length; ++k) {
                const double d = p[k] / kTwoPi;
                wave[k] = d < 0.25 ? 4 * d : (d < 0.75 ? 2 - 4 * d : 4 * d - 4);
            }
            break;
        case 1:
            for (std::uint32_t k = 0; k < length; ++k) wave[k] = p[k] < kPi ? 0.4 : -0.4;
            break;
        case 2:
            sinArray(p.data(), wave.data(), length);
            for (std::uint32_t k = 0; k < length; ++k) {
                if (a[k] < 0.25) envelope[k] = 4 * a[k];
            }
            break;
        case 3: {
            alignas(32) std::array<double, kBlock> second;
            for (std::uint32_t k = 0; k < length; ++k) second[k] = 2.001 * p[k];
            sinArray(p.data(), wave.data(), length);
            sinArray(second.data(), second.data(), length);
            for (std::uint32_t k = 0; k < length; ++k) {
                wave[k] = 0.6 * wave[k] + 0.4 * second[k];
            }
            break;
        }
        default:
            for (std::uint32_t k = 0; k < length; ++k) {
                wave[k] = 0.0;
                envelope[k] = 1.0;
            }
            break;
    }
    for (std::uint32_t k = 0; k < length; ++k) {
        block.added[k] = (amplitude * wave[k]) * envelope[k];
    }
    return sounding;
}

// A block at a time, voice by voice, with sin and exp over arrays. The
// voices sounding when the call begins are rendered.
void renderMusicVoicesInBlocks(VoicePool& voices, std::uint32_t frameCount,
                               const detail::RenderOutput& out) {
    detail::SoundingVoices sounding(voices);
    std::array<VoiceBlock, VoicePool::kSize> blocks;
    for (std::uint32_t start = 0; start < frameCount; start += kBlock) {
        const std::uint32_t frames = std::min(kBlock, frameCount - start);
        const std::size_t rendered = sounding.size();
        sounding.keepIf([&](std::size_t i, std::size_t slot) {
            return renderVoiceBlock(voices[slot], frames, blocks[i]);
        });
        detail::mixBlocks(blocks, rendered, start, frames, out);
    }
}

}  // namespace

void renderMusicVoices(VoicePool& voices, std::uint32_t frameCount, ChannelBuffers channels) {
    const detail::RenderOutput out = detail::RenderOutput::of(channels);
    // Nothing sounding: a note triggered during this call starts with the
    // next one, which the pool protocol allows (a note starts at whichever
    // frame first sees its flag).
    if (!voices.anyActive()) {
        out.fillZero(frameCount);
        return;
    }
    if (vectorMathEnabled()) {
        renderMusicVoicesInBlocks(voices, frameCount, out);
    } else {
        renderMusicVoicesScalar(voices, frameCount, out);
    }
}

}  // namespace varnelo::synth
