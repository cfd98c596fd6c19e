// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Where a render callback writes: the first channel always, the second too
// when there is one, never any later channel. Both carry the same mono
// signal. Shared by the music and the click renderers.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "synth/render_types.h"

namespace varnelo::synth::detail {

struct RenderOutput {
    float* first = nullptr;
    float* second = nullptr;

    // No channel at all gets nothing written; the voices still advance,
    // since the time has passed all the same.
    static RenderOutput of(ChannelBuffers channels) {
        RenderOutput out;
        if (!channels.empty()) out.first = channels[0];
        if (channels.size() >= 2) out.second = channels[1];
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

// Writes frames [start, start + frames) as the sum of the first `count`
// blocks that still reach each frame, at a quarter of full level: how both
// block renderers mix their voices. Summed in slot order, rounded to float
// after each voice, so the result is bit for bit the per-voice renderers'.
// Thread: audio render thread only. Real-time safe: yes.
template <class Block, std::size_t N>
void mixBlocks(const std::array<Block, N>& blocks, std::size_t count, std::uint32_t start,
               std::uint32_t frames, const RenderOutput& out) {
    // Voice by voice over the whole block rather than frame by frame: each
    // frame's sum still takes its voices in slot order, but the frames are
    // independent of each other, so the additions run side by side instead
    // of one long chain of dependent roundings per frame.
    constexpr std::size_t kFrames = std::tuple_size_v<decltype(Block::added)>;
    alignas(32) std::array<float, kFrames> sums{};
    for (std::size_t i = 0; i < count; ++i) {
        const Block& block = blocks[i];
        const std::uint32_t length = std::min(block.length, frames);
        for (std::uint32_t k = 0; k < length; ++k) {
            sums[k] = static_cast<float>(static_cast<double>(sums[k]) + block.added[k]);
        }
    }
    for (std::uint32_t k = 0; k < frames; ++k) out.write(start + k, sums[k] * 0.25f);
}

}  // namespace varnelo::synth::detail
