// SPDX-License-Identifier: GPL-3.0-or-later
#include "synth/voice.h"

#include "synth/voice_bank.h"

namespace varnelo::synth {

int VoicePool::trigger(double frequency, float amplitude, double duration, std::int64_t profile,
                       float decayRate, bool isClick) {
    for (std::size_t i = 0; i < kSize; ++i) {
        Voice& voice = voices_[i];
        // Acquire: once we see the slot free, the renderer's last writes to
        // it happened before ours.
        if (voice.active.load(std::memory_order_acquire)) continue;
        voice.frequency = frequency;
        voice.phase = 0;
        voice.phaseIncrement = (frequency * kTwoPi) / kSampleRate;
        voice.age = 0;
        voice.duration = duration;
        voice.amplitude = amplitude;
        voice.decayRate = decayRate;
        voice.isClick = isClick;
        voice.profile = profile;
        // Release: the renderer that sees `active` sees every field above.
        voice.active.store(true, std::memory_order_release);
        return static_cast<int>(i);
    }
    return -1;
}

bool VoicePool::anyActive() const {
    bool any = false;
    // No early exit: a fixed 16 loads costs less than the branch it saves.
    for (const Voice& voice : voices_) any |= voice.active.load(std::memory_order_acquire);
    return any;
}

void VoiceBank::reset() {
    for (std::size_t i = 0; i < VoicePool::kSize; ++i) {
        music_[i].active.store(false, std::memory_order_release);
        clicks_[i].active.store(false, std::memory_order_release);
    }
}

}  // namespace varnelo::synth
