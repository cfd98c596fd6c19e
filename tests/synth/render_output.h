// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Output channels for render tests: three channels prefilled with a
// sentinel, so a test can tell written samples from untouched ones.

#include <array>
#include <cstdint>
#include <vector>

#include "synth/render_types.h"

namespace varnelo::synth::testing {

inline constexpr float kUntouched = 7.0f;

struct RenderOutput {
    // `count` is how many channels the callback is given; three always exist
    // behind them so writes past that count would show.
    RenderOutput(std::uint32_t frames, std::uint32_t channelCount = 2) : count(channelCount) {
        for (std::size_t c = 0; c < channels.size(); ++c) {
            channels[c].assign(frames, kUntouched);
            pointers[c] = channels[c].data();
        }
    }

    RenderOutput(const RenderOutput&) = delete;
    RenderOutput& operator=(const RenderOutput&) = delete;

    // What a render callback is handed.
    ChannelBuffers buffers() const { return {pointers.data(), count}; }

    std::array<std::vector<float>, 3> channels;
    std::array<float*, 3> pointers{};
    std::uint32_t count;
};

}  // namespace varnelo::synth::testing
