// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The synthesizer's note slots. A pool is a fixed array of 16 voices shared
// by exactly one producer (the thread that triggers notes) and the audio
// render thread, with no lock: each slot's atomic `active` flag publishes the
// slot's other fields.
//
// The protocol:
//   - The producer looks for a free slot by loading `active` (acquire), writes
//     the plain fields, then stores `active` = true (release).
//   - The renderer loads `active` (acquire) and touches the plain fields only
//     while it is true; it writes `phase` and `age`, and when the note is over
//     stores `active` = false (release) as its last access to the slot.
// The claim is a plain test followed by writes, not a compare-and-swap; that
// is sound only because each pool has one producer at a time.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "synth/units.h"

namespace varnelo::synth {

// The profiles a voice can play: music waveforms 0..3 and click models 0..3.
// A voice with any other profile is silent but keeps its slot.
inline constexpr std::int64_t kMusicProfileCount = 4;
inline constexpr std::int64_t kClickProfileCount = 4;

// One note slot. The field order is part of the design: the producer writes
// them in this order and `active` last.
struct Voice {
    double frequency = 0;       // Hz, as triggered; kept with the note
    double phase = 0;           // radians within 0..2π; music renderer only
    double phaseIncrement = 0;  // radians per frame
    double age = 0;             // seconds since the note began
    double duration = 0;        // the note ends once `age` exceeds it
    float amplitude = 0;
    float decayRate = 0;  // per second; music renderer only
    bool isClick = false;
    std::int64_t profile = 0;  // waveform (music) or click model (clicks)
    // Written by: the producer (true), the renderer and the reset (false).
    // Read by: the producer and the renderer.
    std::atomic<bool> active{false};
};

static_assert(std::atomic<bool>::is_always_lock_free,
              "the render thread must never wait on a voice flag");

class VoicePool {
  public:
    static constexpr std::size_t kSize = 16;

    // Starts a note in the lowest free slot and returns that slot's index, or
    // -1 when all 16 are sounding: the note is dropped and nothing changes.
    // Arguments are stored unchanged; phaseIncrement = frequency × 2π / kSampleRate.
    // Thread: the pool's one producer (the main thread for clicks, the
    // metronome queue for music). Real-time safe: yes (no lock, no allocation).
    int trigger(double frequency, float amplitude, double duration, std::int64_t profile,
                float decayRate, bool isClick);

    // True when at least one slot is sounding (acquire loads).
    // Thread: any. Real-time safe: yes.
    bool anyActive() const;

    // Thread: the renderer, the producer, or a test; see the protocol above.
    Voice& operator[](std::size_t index) { return voices_[index]; }
    const Voice& operator[](std::size_t index) const { return voices_[index]; }
    static constexpr std::size_t size() { return kSize; }

  private:
    std::array<Voice, kSize> voices_;
};

}  // namespace varnelo::synth
