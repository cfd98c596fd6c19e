// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The music source's render callback: mixes the music voices, four waveforms
// with their envelopes, into one mono signal on both channels.

#include <cstdint>
#include <memory>
#include <utility>

#include "synth/render_types.h"
#include "synth/voice.h"
#include "synth/voice_bank.h"

namespace varnelo::synth {

// Renders `frameCount` frames of `voices` into the first two of `channels`
// (one channel: only that one), advancing each sounding voice's phase and age
// frame by frame and freeing it after the frame in which its age first
// exceeds its duration. Profiles: 0 triangle, 1 square (±0.4), 2 sine with a
// 0.25 s linear attack, 3 two partials; any other profile is silent but keeps
// its slot for its duration. Output gain 0.25, no normalisation, no clipping.
// Thread: audio render thread only. Real-time safe: yes.
void renderMusicVoices(VoicePool& voices, std::uint32_t frameCount, ChannelBuffers channels);

// The music source's render callback: renders the bank's music pool. It
// shares the bank with the engine, so the pool is there for every call.
class MusicRenderCallback {
  public:
    // Thread: any.
    explicit MusicRenderCallback(std::shared_ptr<VoiceBank> bank) : bank_(std::move(bank)) {}

    // Clears the silence flag and returns 0.
    // Thread: audio render thread only; calls never overlap. Real-time safe: yes.
    std::int32_t operator()(bool& isSilence, const AudioTimeStamp& /*timeStamp*/,
                            std::uint32_t frameCount, ChannelBuffers channels) {
        renderMusicVoices(bank_->music(), frameCount, channels);
        isSilence = false;
        return 0;
    }

  private:
    std::shared_ptr<VoiceBank> bank_;
};

}  // namespace varnelo::synth
