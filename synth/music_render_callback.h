#pragma once
// The music source's render callback: mixes the music voices, four waveforms
// with their envelopes, into one mono signal on both channels.

#include <concepts>
#include <cstdint>
#include <memory>
#include <utility>

#include "synth/module_render.h"
#include "synth/render_types.h"
#include "synth/voice.h"

namespace varnelo::synth {

// Renders `frameCount` frames of `voices` into the first two buffers of
// `buffers` (one buffer: only that one), advancing each sounding voice's phase
// and age frame by frame and freeing it after the frame in which its age first
// exceeds its duration. Profiles: 0 triangle, 1 square (±0.4), 2 sine with a
// 0.25 s linear attack, 3 two partials; any other profile is silent but keeps
// its slot for its duration. Output gain 0.25, no normalisation, no clipping.
// Thread: audio render thread only. Real-time safe: yes.
void renderMusicVoices(VoicePool& voices, std::uint32_t frameCount, AudioBufferList& buffers);

template <class Module>
concept HasMusicVoices = requires(Module& module) {
    { module.musicVoices } -> std::same_as<VoicePool&>;
};

// `musicRenderCallback` as a RenderBlock: holds the module that owns the pool
// only weakly, so the audio graph (which the module owns) never keeps it
// alive. Each call holds an owning reference for its own length only.
template <HasMusicVoices Module>
class MusicRenderCallback {
  public:
    explicit MusicRenderCallback(std::weak_ptr<Module> module) : module_(std::move(module)) {}

    // Once the module is gone: sets the silence flag and leaves every buffer
    // untouched. Always returns 0.
    // Thread: audio render thread only; calls never overlap. Real-time safe: yes.
    std::int32_t operator()(bool& isSilence, const AudioTimeStamp& /*timeStamp*/,
                            std::uint32_t frameCount, AudioBufferList& buffers) {
        return detail::renderWhileAlive(module_, isSilence, [&](Module& module) {
            renderMusicVoices(module.musicVoices, frameCount, buffers);
        });
    }

  private:
    std::weak_ptr<Module> module_;
};

}  // namespace varnelo::synth
