#pragma once
// A node that pulls its audio from a render callback.

#include <array>

#include "synth/audio_node.h"
#include "synth/render_types.h"

namespace varnelo::synth {

class AudioSourceNode final : public AudioNode {
  public:
    // Keeps `renderBlock`, and whatever it captured (such as a weak
    // reference to the engine module), for as long as the node exists.
    // Thread: any.
    explicit AudioSourceNode(RenderBlock renderBlock);

    // Calls the render callback with a two-buffer list pointing at `left`
    // and `right`; silence when the callback sets the silence flag.
    // Thread: the audio render thread only. Real-time safe: as the callback.
    void render(const AudioTimeStamp& timeStamp, std::uint32_t frameCount, float* left,
                float* right) override;

    bool acceptsInputs() const override { return false; }

  private:
    RenderBlock renderBlock_;
    std::array<AudioBuffer, 2> buffers_{};
    AudioBufferList bufferList_{};
};

}  // namespace varnelo::synth
