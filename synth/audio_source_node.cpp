/*
 * Lends the caller's output buffers to the callback through a buffer list, so samples land in
 * place without a copy.
 */
#include "synth/audio_source_node.h"

#include <algorithm>
#include <utility>

namespace varnelo::synth {

AudioSourceNode::AudioSourceNode(RenderBlock renderBlock) : renderBlock_(std::move(renderBlock)) {
    bufferList_.numberBuffers = static_cast<std::uint32_t>(buffers_.size());
    bufferList_.buffers = buffers_.data();
}

void AudioSourceNode::render(const AudioTimeStamp& timeStamp, std::uint32_t frameCount, float* left,
                             float* right) {
    const auto byteSize = static_cast<std::uint32_t>(frameCount * sizeof(float));
    buffers_[0] = AudioBuffer{1, byteSize, left};
    buffers_[1] = AudioBuffer{1, byteSize, right};
    // Set again on every pull, so a list altered by the callback does not carry over.
    bufferList_.numberBuffers = static_cast<std::uint32_t>(buffers_.size());
    bufferList_.buffers = buffers_.data();
    bool isSilence = false;
    if (renderBlock_)
        renderBlock_(isSilence, timeStamp, frameCount, bufferList_);
    else
        isSilence = true;
    // Checked after the callback, so the flag overrides samples it already wrote; a missing
    // callback takes the same path.
    if (isSilence) {
        std::fill_n(left, frameCount, 0.0f);
        std::fill_n(right, frameCount, 0.0f);
    }
}

}  // namespace varnelo::synth
