// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The voices a block renderer works through: those sounding when its call
// begins, in slot order, dropped one by one as they end. Shared by the
// music and the click renderers, which both render a block at a time.

#include <array>
#include <cstddef>
#include <cstdint>

#include "synth/voice.h"

namespace varnelo::synth::detail {

class SoundingVoices {
  public:
    // The slots of `voices` sounding now (acquire loads, lowest slot first).
    // A note triggered later in the call starts with the next one, which
    // the pool protocol allows.
    // Thread: audio render thread only. Real-time safe: yes.
    explicit SoundingVoices(const VoicePool& voices) {
        for (std::size_t slot = 0; slot < VoicePool::kSize; ++slot) {
            if (voices[slot].active.load(std::memory_order_acquire)) {
                slots_[count_++] = static_cast<std::uint8_t>(slot);
            }
        }
    }

    std::size_t size() const { return count_; }

    // Calls `goesOn(i, slot)` for each voice in order, i counting from 0,
    // and keeps, in the same order, those for which it returns true.
    // Thread: audio render thread only. Real-time safe: when `goesOn` is.
    template <class GoesOn>
    void keepIf(GoesOn&& goesOn) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < count_; ++i) {
            if (goesOn(i, std::size_t{slots_[i]})) slots_[kept++] = slots_[i];
        }
        count_ = kept;
    }

  private:
    std::array<std::uint8_t, VoicePool::kSize> slots_{};
    std::size_t count_ = 0;
};

}  // namespace varnelo::synth::detail
