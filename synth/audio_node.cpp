// SPDX-License-Identifier: GPL-3.0-or-later
#include "synth/audio_node.h"

#include <algorithm>

namespace varnelo::synth {

void AudioNode::renderInput(const AudioTimeStamp& timeStamp, std::uint32_t frameCount, float* left,
                            float* right) {
    if (inputs_.empty()) {
        std::fill_n(left, frameCount, 0.0f);
        std::fill_n(right, frameCount, 0.0f);
        return;
    }
    inputs_.front()->render(timeStamp, frameCount, left, right);
}

}  // namespace varnelo::synth
