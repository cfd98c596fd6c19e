// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The engine's main mixer: sums every input connected to it, each at its
// own volume (AudioNode::setVolume).

#include <vector>

#include "synth/audio_node.h"

namespace varnelo::synth {

class AudioMixerNode final : public AudioNode {
  public:
    AudioMixerNode();

    // Writes the sum of all inputs, each at its volume; an input at exactly 1
    // is added unchanged.
    // Thread: the audio render thread only. Real-time safe: yes.
    void render(const AudioTimeStamp& timeStamp, std::uint32_t frameCount, float* left,
                float* right) override;

    // The same, of a part of the inputs only: `input` alone (`only`), or
    // every input but it (not `only`).
    // Thread: the audio render thread only. Real-time safe: yes.
    void renderSome(const AudioTimeStamp& timeStamp, std::uint32_t frameCount, float* left,
                    float* right, const AudioNode* input, bool only);

    bool acceptsManyInputs() const override { return true; }

  private:
    // Adds `frameCount` frames of the scratch buffers to the output at
    // `input`'s volume, advancing its glide.
    void mixInput(AudioNode& input, std::uint32_t frameCount, float* left, float* right);

    std::vector<float> scratchLeft_;
    std::vector<float> scratchRight_;
};

}  // namespace varnelo::synth
