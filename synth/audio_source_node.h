// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A node that pulls its audio from a render callback.

#include "synth/audio_node.h"
#include "synth/render_types.h"

namespace varnelo::synth {

class AudioSourceNode final : public AudioNode {
  public:
    // Keeps `renderBlock`, and whatever it captured (such as the voice bank
    // it renders), for as long as the node exists.
    // Thread: any.
    explicit AudioSourceNode(RenderBlock renderBlock);

    // Calls the render callback with the two channels `left` and `right`;
    // silence when the callback sets the silence flag.
    // Thread: the audio render thread only. Real-time safe: as the callback.
    void render(const AudioTimeStamp& timeStamp, std::uint32_t frameCount, float* left,
                float* right) override;

    bool acceptsInputs() const override { return false; }

  private:
    RenderBlock renderBlock_;
};

}  // namespace varnelo::synth
