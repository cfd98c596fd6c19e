#pragma once
// Where a render callback writes: the first buffer always, the second too
// when the list has one, never any later buffer. Both carry the same mono
// signal. Shared by the music and the click renderers.

#include <algorithm>
#include <cstdint>

#include "synth/render_types.h"

namespace varnelo::synth::detail {

struct RenderOutput {
    float* first = nullptr;
    float* second = nullptr;

    // A list with no buffer at all gets nothing written; the voices still
    // advance, since the time has passed all the same.
    static RenderOutput of(AudioBufferList& list) {
        RenderOutput out;
        if (list.numberBuffers >= 1 && list.buffers != nullptr) out.first = list.buffers[0].data;
        if (list.numberBuffers >= 2 && list.buffers != nullptr) out.second = list.buffers[1].data;
        return out;
    }

    void write(std::uint32_t frame, float value) const {
        if (first != nullptr) first[frame] = value;
        if (second != nullptr) second[frame] = value;
    }

    void fillZero(std::uint32_t frameCount) const {
        if (first != nullptr) std::fill_n(first, frameCount, 0.0f);
        if (second != nullptr) std::fill_n(second, frameCount, 0.0f);
    }
};

}  // namespace varnelo::synth::detail
