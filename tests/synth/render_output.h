#pragma once
// Output buffers for render tests: up to three channels prefilled with a
// sentinel, so a test can tell written samples from untouched ones.

#include <array>
#include <cstdint>
#include <vector>

#include "synth/render_types.h"

namespace varnelo::synth::testing {

inline constexpr float kUntouched = 7.0f;

struct RenderOutput {
    // `numberBuffers` is what the list announces; three buffers always exist
    // behind it so writes past the announced count would show.
    RenderOutput(std::uint32_t frames, std::uint32_t numberBuffers = 2) {
        for (std::size_t c = 0; c < channels.size(); ++c) {
            channels[c].assign(frames, kUntouched);
            buffers[c].numberChannels = 1;
            buffers[c].dataByteSize = static_cast<std::uint32_t>(frames * sizeof(float));
            buffers[c].data = channels[c].data();
        }
        list.numberBuffers = numberBuffers;
        list.buffers = buffers.data();
    }

    RenderOutput(const RenderOutput&) = delete;
    RenderOutput& operator=(const RenderOutput&) = delete;

    std::array<std::vector<float>, 3> channels;
    std::array<AudioBuffer, 3> buffers{};
    AudioBufferList list{};
};

}  // namespace varnelo::synth::testing
