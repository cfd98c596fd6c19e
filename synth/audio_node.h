#pragma once
// A node of the audio graph: something that produces two channels of audio
// when the graph pulls it, pulling its own inputs first.

#include <cstdint>
#include <vector>

#include "synth/render_types.h"

namespace varnelo::synth {

// The graph renders at most this many frames per pull; the engine splits
// longer device periods, so every node's scratch buffers have a fixed size.
inline constexpr std::uint32_t kMaxFramesPerSlice = 1024;

class AudioNode {
  public:
    virtual ~AudioNode() = default;
    AudioNode(const AudioNode&) = delete;
    AudioNode& operator=(const AudioNode&) = delete;

    // Writes `frameCount` (at most kMaxFramesPerSlice) frames of this node's
    // output to `left` and `right`.
    // Thread: the audio render thread only; calls never overlap.
    // Real-time safe: yes.
    virtual void render(const AudioTimeStamp& timeStamp, std::uint32_t frameCount, float* left,
                        float* right) = 0;

    // How many inputs the node sums: one for an effect, any number for a
    // mixer, none for a source.
    virtual bool acceptsManyInputs() const { return false; }
    virtual bool acceptsInputs() const { return true; }

  protected:
    AudioNode() = default;

    // Renders the sole input into `left` and `right`, or silence when
    // nothing is connected.
    // Thread: the audio render thread only. Real-time safe: yes.
    void renderInput(const AudioTimeStamp& timeStamp, std::uint32_t frameCount, float* left,
                     float* right);

    // Whether both channels of a block are exact silence; effects rest on it.
    // Thread: the audio render thread only. Real-time safe: yes.
    static bool isSilent(std::uint32_t frameCount, const float* left, const float* right) {
        for (std::uint32_t i = 0; i < frameCount; ++i) {
            if (left[i] != 0.0f || right[i] != 0.0f) return false;
        }
        return true;
    }

    // The nodes feeding this one, set by the engine while it is stopped;
    // the engine owns them all for as long as they are listed here.
    const std::vector<AudioNode*>& inputs() const { return inputs_; }

  private:
    friend class AudioEngine;
    std::vector<AudioNode*> inputs_;
};

}  // namespace varnelo::synth
