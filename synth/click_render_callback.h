// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The click source's render callback: four synthesized key-click models, each
// a short decaying sine burst mixed with white noise.

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

#include "synth/render_types.h"
#include "synth/voice.h"
#include "synth/voice_bank.h"

namespace varnelo::synth {

// The click noise source: xoshiro128**, owned by one render callback. The
// system's generator costs a system call per draw, which the render thread
// must never make, so the OS is asked once, for the seed.
class ClickNoise {
  public:
    // A fixed seed gives a repeatable stream (offline renders, tests).
    explicit ClickNoise(std::uint64_t seed);

    // Seeded once from the OS (getrandom). Thread: any, not the render thread.
    static ClickNoise fromSystemEntropy();

    // A uniformly distributed 32-bit value.
    // Thread: the owning render callback's. Real-time safe: yes.
    std::uint32_t next() {
        const std::uint32_t result = rotl(state_[1] * 5u, 7) * 9u;
        const std::uint32_t t = state_[1] << 9;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= t;
        state_[3] = rotl(state_[3], 11);
        return result;
    }

    friend bool operator==(const ClickNoise&, const ClickNoise&) = default;

  private:
    static std::uint32_t rotl(std::uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }
    std::array<std::uint32_t, 4> state_{};
};

// The noise sample of a draw: -1 for 0, +1 for the largest 32-bit value.
inline double noiseValue(std::uint32_t r) {
    return (static_cast<double>(r) / 4294967295.0) * 2.0 - 1.0;
}

// Renders `frameCount` frames of `voices` into the first two of `channels`
// (one channel: only that one), advancing each sounding voice's age and
// freeing it after the frame in which its age first exceeds its duration.
// Click models by profile 0..3 draw exactly one noise value per voice per
// frame (model 2 also before its noise burst begins at 8 ms); any other
// profile is silent, draws nothing and keeps its slot for its duration.
// Only `age` and `active` are written; phase, frequency and decay rate are
// not used. Output gain 0.25.
// Thread: audio render thread only. Real-time safe: yes.
void renderClickVoices(VoicePool& voices, ClickNoise& noise, std::uint32_t frameCount,
                       ChannelBuffers channels);

// The click source's render callback: renders the bank's click pool,
// which it shares with the engine, and owns its noise source.
class ClickRenderCallback {
  public:
    // Noise seeded from the OS, or from `noiseSeed` for repeatable renders.
    // Thread: any.
    explicit ClickRenderCallback(std::shared_ptr<VoiceBank> bank)
        : bank_(std::move(bank)), noise_(ClickNoise::fromSystemEntropy()) {}
    ClickRenderCallback(std::shared_ptr<VoiceBank> bank, std::uint64_t noiseSeed)
        : bank_(std::move(bank)), noise_(noiseSeed) {}

    // Clears the silence flag and returns 0.
    // Thread: audio render thread only; calls never overlap. Real-time safe: yes.
    std::int32_t operator()(bool& isSilence, const AudioTimeStamp& /*timeStamp*/,
                            std::uint32_t frameCount, ChannelBuffers channels) {
        renderClickVoices(bank_->clicks(), noise_, frameCount, channels);
        isSilence = false;
        return 0;
    }

  private:
    std::shared_ptr<VoiceBank> bank_;
    ClickNoise noise_;
};

}  // namespace varnelo::synth
