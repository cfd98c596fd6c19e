#pragma once
// What a render callback is given and returns: our own small form of a
// pull-style audio render call. The graph asks a source for N frames; the
// source writes them into deinterleaved 32-bit float buffers, one per channel.

#include <cstdint>
#include <functional>

#include "synth/units.h"

namespace varnelo::synth {

struct AudioTimeStamp {
    double sampleTime = 0;  // frames rendered by the graph before this call
};

struct AudioBuffer {
    std::uint32_t numberChannels = 1;  // always 1: deinterleaved
    std::uint32_t dataByteSize = 0;    // frameCount * sizeof(float)
    float* data = nullptr;
};

struct AudioBufferList {
    std::uint32_t numberBuffers = 0;
    AudioBuffer* buffers = nullptr;  // numberBuffers entries
};

// A render callback: fills `frameCount` frames of `buffers`, or sets
// `isSilence` and leaves them untouched. Always returns status 0.
// Thread: the audio render thread only; calls of one callback never overlap.
// Real-time safe: must be (no allocation, lock, log or system call).
using RenderBlock = std::function<std::int32_t(bool& isSilence, const AudioTimeStamp& timeStamp,
                                               std::uint32_t frameCount, AudioBufferList& buffers)>;

}  // namespace varnelo::synth
