// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The units the synthesis counts in: its one sample rate, the time of one
// frame, the circle's constants, and the longest stretch the graph renders
// at once. Everything that renders, and every tool that reckons in frames,
// takes them from here.

#include <cstdint>
#include <numbers>

namespace varnelo::synth {

// Frames per second everywhere in the synthesis, as a count and as the
// double the arithmetic in seconds uses.
inline constexpr std::uint32_t kFramesPerSecond = 44100;
inline constexpr double kSampleRate = kFramesPerSecond;

// The age step of one frame. Ages advance by adding this value, never by
// multiplying a frame count, so every renderer (and every test) sees the
// same rounding. The division is exact to the last bit: 2.2675736961451248e-05.
inline constexpr double kFrameTime = 1.0 / kSampleRate;

inline constexpr double kPi = std::numbers::pi;
inline constexpr double kTwoPi = 2.0 * std::numbers::pi;  // exact: a power of two

// The graph renders at most this many frames per pull; the engine splits
// longer device periods, so every node's scratch buffers have a fixed size.
inline constexpr std::uint32_t kMaxFramesPerSlice = 1024;

}  // namespace varnelo::synth
