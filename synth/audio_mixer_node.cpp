#include "synth/audio_mixer_node.h"

#include <algorithm>

namespace varnelo::synth {

AudioMixerNode::AudioMixerNode()
    : scratchLeft_(kMaxFramesPerSlice), scratchRight_(kMaxFramesPerSlice) {}

void AudioMixerNode::render(const AudioTimeStamp& timeStamp, std::uint32_t frameCount, float* left,
                            float* right) {
    std::fill_n(left, frameCount, 0.0f);
    std::fill_n(right, frameCount, 0.0f);
    for (AudioNode* input : inputs()) {
        input->render(timeStamp, frameCount, scratchLeft_.data(), scratchRight_.data());
        for (std::uint32_t i = 0; i < frameCount; ++i) {
            left[i] += scratchLeft_[i];
            right[i] += scratchRight_[i];
        }
    }
}

}  // namespace varnelo::synth
