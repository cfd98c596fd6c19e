// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Plays the whole engine offline on a sample clock: a simulated typist, the
// engine's own decay timer and metronome, and the audio graph, with no
// device and no timers of the system, so the same options always give the
// same samples.

#include <cstdint>
#include <functional>
#include <string>

#include "tools/varnelo_render/render_options.h"

namespace varnelo::tools {

// The simulated clock, in frames at 44 100 Hz.
inline constexpr std::uint64_t kDecayTickFrames = 2205;      // every 0.05 s, first at 0.05 s
inline constexpr std::uint64_t kMetronomeTickFrames = 8820;  // every 0.2 s, first at frame 0
inline constexpr std::uint32_t kRenderCallFrames = 512;

// The frame of key press number `index` (from 0) at `keysPerSecond`.
std::uint64_t keyPressFrame(std::uint64_t index, double keysPerSecond);

// The total number of frames a render of `seconds` covers.
std::uint64_t renderFrameCount(double seconds);

// Receives each rendered block, two channels of `frameCount` frames.
using BlockSink =
    std::function<void(const float* left, const float* right, std::uint32_t frameCount)>;
// Told how far the render has come.
using ProgressSink = std::function<void(std::uint64_t framesDone, std::uint64_t framesTotal)>;

// Renders `options.seconds` of audio in 512-frame calls. Before each call,
// every event due at or before the call's first frame takes effect, in
// frame order (at one frame: the decay tick, then the key press, then the
// metronome tick). Returns an empty string, or why the graph did not start.
// Thread: the caller's; it plays every role (main thread, metronome queue
// and render thread) in turn, never two at once.
std::string renderOffline(const RenderOptions& options, const BlockSink& sink,
                          const ProgressSink& progress = {});

}  // namespace varnelo::tools
