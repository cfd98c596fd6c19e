// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The synthesizer's two voice pools, music and clicks, in one object that
// the engine and the two render callbacks own together: a render call then
// never finds its pool gone, however the engine and the graph come apart,
// and needs no reference taken or dropped on the render thread.

#include "synth/voice.h"

namespace varnelo::synth {

class VoiceBank {
  public:
    // Both pools free. Thread: any.
    VoiceBank() = default;
    VoiceBank(const VoiceBank&) = delete;
    VoiceBank& operator=(const VoiceBank&) = delete;

    // Notes of the metronome; its producer is the metronome queue.
    // Thread: the pool's producer and the music render callback, under the
    // voice protocol (synth/voice.h).
    VoicePool& music() { return music_; }
    const VoicePool& music() const { return music_; }

    // Key clicks; their producer is the main thread.
    // Thread: the pool's producer and the click render callback, under the
    // voice protocol (synth/voice.h).
    VoicePool& clicks() { return clicks_; }
    const VoicePool& clicks() const { return clicks_; }

    // Frees every slot of both pools, slot by slot (music slot i, then click
    // slot i). Only the flags change; a slot's other fields are rewritten by
    // its next trigger before it becomes active again.
    // Thread: the engine's start command, while neither producer nor
    // renderer runs. Real-time safe: yes.
    void reset();

  private:
    VoicePool music_;
    VoicePool clicks_;
};

}  // namespace varnelo::synth
