#include "engine/audio_graph.h"

#include <utility>

#include "synth/audio_engine.h"
#include "synth/audio_format.h"
#include "synth/audio_source_node.h"
#include "synth/delay.h"
#include "synth/units.h"

namespace varnelo::engine {

void buildAudioGraph(const AudioGraphParts& parts, platform::AudioOutputFactory output,
                     synth::RenderBlock music, synth::RenderBlock clicks) {
    parts.engine = std::make_shared<synth::AudioEngine>(std::move(output));
    parts.reverbNode = std::make_shared<synth::Reverb>();
    parts.delayNode = std::make_shared<synth::Delay>();
    parts.reverbNode->setWetDryMix(kReverbSettings.wetDryMix);
    parts.reverbNode->loadFactoryPreset(static_cast<int>(kReverbSettings.preset));
    parts.delayNode->setDelayTime(kDelaySettings.delayTime);
    parts.delayNode->setFeedback(kDelaySettings.feedback);
    parts.delayNode->setWetDryMix(kDelaySettings.wetDryMix);
    parts.musicSourceNode = std::make_shared<synth::AudioSourceNode>(std::move(music));
    parts.clickSourceNode = std::make_shared<synth::AudioSourceNode>(std::move(clicks));

    synth::AudioEngine& engine = *parts.engine;
    engine.attachNode(parts.musicSourceNode);
    engine.attachNode(parts.clickSourceNode);
    engine.attachNode(parts.delayNode);
    engine.attachNode(parts.reverbNode);
    const auto format = synth::AudioFormat::standard(synth::kSampleRate, 2);
    engine.connect(parts.musicSourceNode, parts.delayNode, format);
    engine.connect(parts.delayNode, parts.reverbNode, format);
    engine.connect(parts.reverbNode, engine.mainMixerNode(), format);
    engine.connect(parts.clickSourceNode, engine.mainMixerNode(), format);
    engine.setClickInput(parts.clickSourceNode);
}

void tearDownAudioGraph(const AudioGraphParts& parts) {
    if (!parts.engine) return;
    parts.engine->stop();
    parts.engine.reset();
    parts.musicSourceNode.reset();
    parts.clickSourceNode.reset();
    parts.reverbNode.reset();
    parts.delayNode.reset();
}

}  // namespace varnelo::engine
