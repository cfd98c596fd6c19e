// SPDX-License-Identifier: GPL-3.0-or-later
#include "synth/audio_mixer_node.h"

#include <algorithm>

namespace varnelo::synth {

// Sized once for the largest slice, so rendering never allocates; a larger frameCount would
// overrun them.
AudioMixerNode::AudioMixerNode()
    : scratchLeft_(kMaxFramesPerSlice), scratchRight_(kMaxFramesPerSlice) {}

void AudioMixerNode::render(const AudioTimeStamp& timeStamp, std::uint32_t frameCount, float* left,
                            float* right) {
    // mixInput only adds, so the output must start at zero; with no inputs it stays silent.
    std::fill_n(left, frameCount, 0.0f);
    std::fill_n(right, frameCount, 0.0f);
    for (AudioNode* input : inputs()) {
        input->render(timeStamp, frameCount, scratchLeft_.data(), scratchRight_.data());
        mixInput(*input, frameCount, left, right);
    }
}

void AudioMixerNode::renderSome(const AudioTimeStamp& timeStamp, std::uint32_t frameCount,
                                float* left, float* right, const AudioNode* input, bool only) {
    std::fill_n(left, frameCount, 0.0f);
    std::fill_n(right, frameCount, 0.0f);
    for (AudioNode* each : inputs()) {
        // With `only` set this skips all but `input`, otherwise just `input`. Skipped nodes are
        // not rendered and their glides stand still.
        if ((each == input) != only) continue;
        each->render(timeStamp, frameCount, scratchLeft_.data(), scratchRight_.data());
        mixInput(*each, frameCount, left, right);
    }
}

void AudioMixerNode::mixInput(AudioNode& input, std::uint32_t frameCount, float* left,
                              float* right) {
    AudioNode::VolumeGlide& glide = input.glide_;
    const float wanted = input.volume_.load(std::memory_order_relaxed);
    if (wanted != glide.target) {
        // A new level: glide from wherever the last one had got to.
        glide.target = wanted;
        glide.framesLeft = AudioNode::kVolumeGlideFrames;
        // From 1 to 0.5 the step is -0.5 / 441, about -0.00113 per frame.
        glide.step = (wanted - glide.current) / static_cast<float>(glide.framesLeft);
    }
    const float* inLeft = scratchLeft_.data();
    const float* inRight = scratchRight_.data();
    // Both loops share `i`: in a 512-frame slice a fresh glide takes 441 frames and the constant
    // gain the other 71.
    std::uint32_t i = 0;
    for (; i < frameCount && glide.framesLeft > 0; ++i) {
        // The last step lands exactly on the target, whatever the rounding.
        glide.current = --glide.framesLeft == 0 ? glide.target : glide.current + glide.step;
        left[i] += inLeft[i] * glide.current;
        right[i] += inRight[i] * glide.current;
    }
    const float gain = glide.current;
    if (gain == 1.0f) {
        // Unity is a plain sum, so the output is the very samples.
        for (; i < frameCount; ++i) {
            left[i] += inLeft[i];
            right[i] += inRight[i];
        }
        return;
    }
    for (; i < frameCount; ++i) {
        left[i] += inLeft[i] * gain;
        right[i] += inRight[i] * gain;
    }
}

}  // namespace varnelo::synth
