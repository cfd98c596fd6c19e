// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A steady load of sounding voices for the render benchmarks: a voice that
// ends is replaced before the next pull, as the metronome and the typist
// would, with every waveform and click model in turn and the composer's
// amplitudes, decay rates and lengths.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "synth/voice.h"
#include "synth/voice_bank.h"

namespace varnelo::bench {

// How many voices of `pool` are sounding.
inline std::size_t sounding(const synth::VoicePool& pool) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < synth::VoicePool::size(); ++i) {
        n += pool[i].active.load(std::memory_order_acquire);
    }
    return n;
}

// Fills the pools of `bank` up to `musicVoices` notes and `clicks` clicks;
// `serial` counts every voice started and picks the next profile.
inline void topUpVoices(synth::VoiceBank& bank, std::size_t musicVoices, std::size_t clicks,
                        std::uint32_t& serial) {
    struct Note {
        double frequency;
        float amplitude;
        double duration;
        float decayRate;
    };
    static constexpr std::array<Note, 4> kNotes = {{{261.63, 0.22f, 0.6, 6.5f},
                                                    {392.0, 0.16f, 0.5, 8.0f},
                                                    {659.25, 0.24f, 3.0, 1.0f},
                                                    {880.0, 0.22f, 1.5, 3.5f}}};
    for (std::size_t n = sounding(bank.music()); n < musicVoices; ++n, ++serial) {
        const Note& note = kNotes[serial % 4];
        bank.music().trigger(note.frequency, note.amplitude, note.duration, serial % 4,
                             note.decayRate, false);
    }
    for (std::size_t n = sounding(bank.clicks()); n < clicks; ++n, ++serial) {
        bank.clicks().trigger(0.0, 0.22f, 0.2, serial % 4, 220.0f, true);
    }
}

}  // namespace varnelo::bench
