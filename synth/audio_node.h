// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A node of the audio graph: something that produces two channels of audio
// when the graph pulls it, pulling its own inputs first.

#include <atomic>
#include <cstdint>
#include <vector>

#include "synth/render_types.h"
#include "synth/units.h"

namespace varnelo::synth {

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

    // The level at which a mixer sums this node's output: 1 passes it bit for
    // bit, 0.5 halves it, 0 silences it. A change while the engine runs glides
    // there over kVolumeGlideFrames, so it never clicks; a stopped engine
    // takes it at once when it starts. Like a mixer input's volume, it has no
    // effect on a node that feeds anything but a mixer.
    // Thread: any. Real-time safe: yes.
    void setVolume(float volume) { volume_.store(volume, std::memory_order_relaxed); }
    float volume() const { return volume_.load(std::memory_order_relaxed); }

    // About 10 ms.
    static constexpr std::uint32_t kVolumeGlideFrames = 441;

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
    friend class AudioMixerNode;
    std::vector<AudioNode*> inputs_;

    // Written by any thread, read by the render thread; a lone float, so
    // relaxed order is enough.
    std::atomic<float> volume_{1.0f};
    static_assert(std::atomic<float>::is_always_lock_free);

    // The glide toward volume_, the mixer's on the render thread (the
    // engine's while it is stopped).
    struct VolumeGlide {
        float current = 1.0f;  // the level of the last frame mixed
        float target = 1.0f;   // where the glide goes
        float step = 0.0f;     // per frame
        std::uint32_t framesLeft = 0;
    };
    VolumeGlide glide_;
};

}  // namespace varnelo::synth
