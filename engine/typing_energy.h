// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The typing energy as arithmetic: a key press raises it, the 20 Hz decay
// lowers it, and it gives the status event its speed and its four-bar
// visualizer. Pure functions of their arguments, in single precision
// rounded step by step, so that the script sees the same floats on every
// machine.

#include <string>

namespace varnelo::engine {

// One key press adds this much...
inline constexpr float kKeyStep = 0.18f;
// ...up to this much.
inline constexpr float kEnergyCeiling = 1.0f;
// Each decay tick keeps this share...
inline constexpr float kDecayFactor = 0.96f;
// ...and below this the energy is exactly 0.
inline constexpr float kEnergyFloor = 0.01f;

// The energy after one key press: + 0.18, at most 1.
// Thread: any. Real-time safe: yes.
float energyAfterKeyPress(float energy);

// The energy after one decay tick: × 0.96, exactly 0 once below 0.01.
// Thread: any. Real-time safe: yes.
float energyAfterDecay(float energy);

// The status event's speed: 1.4 × energy + 0.8, the product rounded before
// the sum.
// Thread: any. Real-time safe: yes.
float speedOf(float energy);

// Whether a decay tick that left `energy` should sleep instead of sending:
// at exactly 0 a further event would repeat the resting one word for word
// (and 0 × 0.96 changes nothing), so once the rest has been told, or while
// nobody listens, the decay waits for the next key press.
// Thread: any. Real-time safe: yes.
bool decayRests(float energy, bool restAnnounced, bool hasListeners);

// Four bars riding one sine wave of 16 rad/s, 1.5 rad apart, as high as the
// energy times 8, at `seconds` on the wall clock: four glyphs, UTF-8.
// Stopped, or at an energy not above 0.01, four blanks; below 0.25 every bar
// rounds down to a blank anyway.
// Thread: any. Real-time safe: no (builds a string).
std::string visualizer(bool running, float energy, double seconds);

}  // namespace varnelo::engine
