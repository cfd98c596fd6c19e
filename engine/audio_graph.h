#pragma once
// The recipe of the engine's audio graph: which effects, set how, wired in
// which order, and the order it comes apart in. The music passes through an
// echo and then a large reverb to the main mixer; the clicks go straight to
// the mixer and stay dry.

#include <memory>

#include "platform/audio/audio_output.h"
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

// The five objects of a graph, in the fields their owner keeps them in.
struct AudioGraphParts {
    std::shared_ptr<synth::AudioEngine>& engine;
    std::shared_ptr<synth::AudioSourceNode>& musicSourceNode;
    std::shared_ptr<synth::AudioSourceNode>& clickSourceNode;
    std::shared_ptr<synth::Reverb>& reverbNode;
    std::shared_ptr<synth::Delay>& delayNode;
};

// Makes a new engine playing through what `output` makes, the reverb and
// the delay with their settings, and the two sources rendering `music` and
// `clicks`; attaches them and connects music → delay → reverb → main mixer
// and clicks → main mixer. Each new object replaces the one in its field,
// so the objects of an earlier graph go. The engine is left stopped.
// Thread: the owner's (the command queue).
void buildAudioGraph(const AudioGraphParts& parts, platform::AudioOutputFactory output,
                     synth::RenderBlock music, synth::RenderBlock clicks);

// When an engine is stored: stops it (synchronously, so no render runs
// afterwards), then clears engine, musicSourceNode, clickSourceNode,
// reverbNode and delayNode in that order. Otherwise does nothing.
// Thread: the owner's (the command queue).
void tearDownAudioGraph(const AudioGraphParts& parts);

}  // namespace varnelo::engine
