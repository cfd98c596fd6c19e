// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The engine's audio graph: which effects, set how, wired in which order,
// and the order it comes apart in. The music passes through an echo and then
// a large reverb to the main mixer; the clicks go straight to the mixer and
// stay dry.

#include <memory>

#include "platform/audio/audio_output.h"
#include "synth/audio_error.h"
#include "synth/render_types.h"
#include "synth/reverb.h"

namespace varnelo::synth {
class AudioEngine;
class AudioSourceNode;
class Delay;
}  // namespace varnelo::synth

namespace varnelo::engine {

struct ReverbSettings {
    float wetDryMix;  // percent wet
    synth::ReverbPreset preset;
};

struct DelaySettings {
    double delayTime;  // seconds
    float feedback;    // percent
    float wetDryMix;   // percent wet
};

// Set in this order: the mix before the room.
inline constexpr ReverbSettings kReverbSettings{60.0f, synth::ReverbPreset::cathedral};
// 0.4 s as a 32-bit float, widened: 0.4000000059604645.
inline constexpr DelaySettings kDelaySettings{static_cast<double>(0.4f), 45.0f, 25.0f};

class AudioGraph {
  public:
    // Makes a new engine playing through what `output` makes, the reverb and
    // the delay with their settings, and the two sources rendering `music`
    // and `clicks`; attaches them and connects music → delay → reverb → main
    // mixer and clicks → main mixer. The engine is left stopped.
    // Thread: the owner's (the engine's command queue).
    AudioGraph(const platform::AudioOutputFactory& output, synth::RenderBlock music,
               synth::RenderBlock clicks);

    // Stops the engine (synchronously, so no render runs afterwards), then
    // releases the engine, the music source, the click source, the reverb
    // and the delay, in that order.
    // Thread: the owner's, never the render thread.
    ~AudioGraph();

    AudioGraph(const AudioGraph&) = delete;
    AudioGraph& operator=(const AudioGraph&) = delete;

    // Starts rendering to the output. Returns nothing when the engine runs,
    // or the error of the failed start; the graph then stays whole and
    // silent.
    // Thread: the owner's. Real-time safe: no.
    [[nodiscard]] std::shared_ptr<const synth::AudioError> start();

    // The level of the music (after its reverb) and of the clicks in the
    // main mixer: 1 as rendered. A running graph glides there.
    // Thread: the owner's. Real-time safe: yes.
    void setMusicVolume(float level);
    void setClickVolume(float level);

    // The output the engine plays through, null when the factory made none.
    // Thread: the owner's.
    const std::shared_ptr<platform::AudioOutput>& output() const;

    // The parts, for looking at. Thread: the owner's (the render thread
    // reads them too while the engine runs).
    const synth::AudioEngine& engine() const { return *engine_; }
    const synth::AudioSourceNode& musicSource() const { return *musicSource_; }
    const synth::AudioSourceNode& clickSource() const { return *clickSource_; }
    const synth::Reverb& reverb() const { return *reverb_; }
    const synth::Delay& delay() const { return *delay_; }

  private:
    std::shared_ptr<synth::AudioEngine> engine_;
    std::shared_ptr<synth::AudioSourceNode> musicSource_;
    std::shared_ptr<synth::AudioSourceNode> clickSource_;
    std::shared_ptr<synth::Reverb> reverb_;
    std::shared_ptr<synth::Delay> delay_;
};

}  // namespace varnelo::engine
