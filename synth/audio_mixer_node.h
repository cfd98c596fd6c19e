#pragma once
// The engine's main mixer: sums every input connected to it.

#include <vector>

#include "synth/audio_node.h"

namespace varnelo::synth {

class AudioMixerNode final : public AudioNode {
  public:
    AudioMixerNode();

    // Writes the sum of all inputs, each at unity gain.
    // Thread: the audio render thread only. Real-time safe: yes.
    void render(const AudioTimeStamp& timeStamp, std::uint32_t frameCount, float* left,
                float* right) override;

    bool acceptsManyInputs() const override { return true; }

  private:
    std::vector<float> scratchLeft_;
    std::vector<float> scratchRight_;
};

}  // namespace varnelo::synth
