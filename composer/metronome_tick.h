// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What one metronome tick plays: a generative accompaniment on a two-octave
// C major pentatonic scale whose density, length, register and harmony follow
// the typing energy. Pure: it reads its inputs and draws from the given
// source; the engine applies the result to its counters and its music voices.

#include <array>
#include <cstddef>
#include <cstdint>

#include "composer/random_source.h"
#include "synth/voice.h"

namespace varnelo::composer {

// C4 to A5, Hz.
inline constexpr std::array<double, 10> kScale = {261.63, 293.66, 329.63, 392.0,  440.0,
                                                  523.25, 587.33, 659.25, 783.99, 880.0};
// C3, D3, E3, Hz; bass notes sound an octave lower still.
inline constexpr std::array<double, 3> kBassRoots = {130.81, 146.83, 164.81};

// Sound profiles 0..3 play music, one waveform each; the one after them
// plays none.
inline constexpr std::int64_t kMusicProfileCount = synth::kMusicProfileCount;
inline constexpr std::int64_t kNoMusicProfile = kMusicProfileCount;
inline constexpr std::int64_t kSoundProfileCount = kNoMusicProfile + 1;

enum class NoteRole { melody, bass, harmony, idle };

struct ComposedNote {
    NoteRole role = NoteRole::melody;
    double frequency = 0;
    float amplitude = 0;
    double duration = 0;
    std::int64_t profile = 0;
    float decayRate = 0;
};

struct TickPlan {
    // True when the profile plays no music: nothing was drawn or composed.
    bool skippedNoMusic = false;
    // The melody position after this tick (unchanged when no melody plays).
    std::int64_t scaleIndex = 0;
    // To start in this order (melody, bass, harmony; or one idle note).
    std::array<ComposedNote, 3> notes{};
    std::size_t noteCount = 0;
};

// Composes tick number `tick` (1 for the first tick after a start) at energy
// `energy` with sound profile `soundProfile`, the melody standing at
// `scaleIndex` (0..9). Bands: exactly 0 idle, below 0.25 low, below 0.55
// middle, otherwise high, all compared in single precision. Draws, in this
// order and only when needed: the harmony chance, the melody step, the octave
// chance (energy above 0.7), the bass root; in the idle band the idle chance
// and the idle pitch. A profile outside 0..3 has no note parameters and plays
// nothing, like the "no music" profile 4.
// Thread: the caller's (the metronome queue). Real-time safe: no (it draws).
TickPlan composeTick(std::int64_t tick, float energy, std::int64_t soundProfile,
                     std::int64_t scaleIndex, RandomSource& random);

}  // namespace varnelo::composer
