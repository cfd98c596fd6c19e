// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What a render callback is given and returns: our own small form of a
// pull-style audio render call. The graph asks a source for N frames; the
// source writes them into deinterleaved 32-bit float buffers, one per channel.

#include <cstdint>
#include <functional>
#include <span>

#include "synth/units.h"

namespace varnelo::synth {

struct AudioTimeStamp {
    double sampleTime = 0;  // frames rendered by the graph before this call
};

// The channels a callback writes into: one pointer per channel, each to
// frameCount samples. The graph's source nodes hand over two.
using ChannelBuffers = std::span<float* const>;

// A render callback: fills `frameCount` frames of `channels`, or sets
// `isSilence` and leaves them untouched. Always returns status 0.
// Thread: the audio render thread only; calls of one callback never overlap.
// Real-time safe: must be (no allocation, lock, log or system call).
using RenderBlock = std::function<std::int32_t(bool& isSilence, const AudioTimeStamp& timeStamp,
                                               std::uint32_t frameCount, ChannelBuffers channels)>;

}  // namespace varnelo::synth
