// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/audio_graph.h"

#include <utility>

#include "synth/audio_engine.h"
#include "synth/audio_format.h"
#include "synth/audio_source_node.h"
#include "synth/delay.h"
#include "synth/units.h"

namespace varnelo::engine {

AudioGraph::AudioGraph(const platform::AudioOutputFactory& output, synth::RenderBlock music,
                       synth::RenderBlock clicks)
    : engine_(std::make_shared<synth::AudioEngine>(output)),
      reverb_(std::make_shared<synth::Reverb>()),
      delay_(std::make_shared<synth::Delay>()) {
    reverb_->setWetDryMix(kReverbSettings.wetDryMix);
    reverb_->loadFactoryPreset(static_cast<int>(kReverbSettings.preset));
    delay_->setDelayTime(kDelaySettings.delayTime);
    delay_->setFeedback(kDelaySettings.feedback);
    delay_->setWetDryMix(kDelaySettings.wetDryMix);
    musicSource_ = std::make_shared<synth::AudioSourceNode>(std::move(music));
    clickSource_ = std::make_shared<synth::AudioSourceNode>(std::move(clicks));

    synth::AudioEngine& engine = *engine_;
    engine.attachNode(musicSource_);
    engine.attachNode(clickSource_);
    engine.attachNode(delay_);
    engine.attachNode(reverb_);
    const auto format = synth::AudioFormat::standard(synth::kSampleRate, 2);
    engine.connect(musicSource_, delay_, format);
    engine.connect(delay_, reverb_, format);
    engine.connect(reverb_, engine.mainMixerNode(), format);
    engine.connect(clickSource_, engine.mainMixerNode(), format);
    engine.setClickInput(clickSource_);
}

AudioGraph::~AudioGraph() {
    engine_->stop();
    engine_.reset();
    musicSource_.reset();
    clickSource_.reset();
    reverb_.reset();
    delay_.reset();
}

std::shared_ptr<const synth::AudioError> AudioGraph::start() {
    return engine_->start();
}

void AudioGraph::setMusicVolume(float level) {
    // The music's path reaches the mixer through the reverb.
    reverb_->setVolume(level);
}

void AudioGraph::setClickVolume(float level) {
    clickSource_->setVolume(level);
}

const std::shared_ptr<platform::AudioOutput>& AudioGraph::output() const {
    return engine_->output();
}

}  // namespace varnelo::engine
