// SPDX-License-Identifier: GPL-3.0-or-later
#include "synth/audio_source_node.h"

#include <algorithm>
#include <utility>

namespace varnelo::synth {

AudioSourceNode::AudioSourceNode(RenderBlock renderBlock) : renderBlock_(std::move(renderBlock)) {}

void AudioSourceNode::render(const AudioTimeStamp& timeStamp, std::uint32_t frameCount, float* left,
                             float* right) {
    float* const channels[2] = {left, right};
    bool isSilence = false;
    if (renderBlock_)
        renderBlock_(isSilence, timeStamp, frameCount, channels);
    else
        isSilence = true;
    if (isSilence) {
        std::fill_n(left, frameCount, 0.0f);
        std::fill_n(right, frameCount, 0.0f);
    }
}

}  // namespace varnelo::synth
