// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The audio graph's container: it owns the attached nodes and a main mixer
// that feeds one output, and renders the graph whenever the output pulls.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/audio/audio_output.h"
#include "synth/audio_error.h"
#include "synth/audio_format.h"
#include "synth/audio_mixer_node.h"
#include "synth/audio_node.h"

namespace varnelo::synth {

class AudioEngine final : private platform::AudioRenderSource {
  public:
    // An empty, stopped engine whose main mixer will play through the output
    // that `makeOutput` makes (the sound device in the application).
    // Thread: the owner's.
    explicit AudioEngine(const platform::AudioOutputFactory& makeOutput);

    // Stops the output first, so no render is running while nodes go away.
    ~AudioEngine() override;

    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    // The mixer that the engine itself connects to its output; every input
    // connected to it is summed.
    // Thread: any.
    const std::shared_ptr<AudioMixerNode>& mainMixerNode() const { return mainMixer_; }

    // Makes `node` part of the engine, which keeps it until the engine goes
    // away. Attaching twice does nothing.
    // Thread: the owner's, while the engine is stopped.
    void attachNode(const std::shared_ptr<AudioNode>& node);

    // Connects the output of `from` to an input of `to` in `format`. An
    // effect has one input, which the connection replaces; the main mixer
    // takes a further input for each connection. A node's output goes to one
    // place: connecting it again moves it. Both nodes must be attached and
    // the format must be the 44 100 Hz stereo standard format; anything else
    // is a programming error and aborts.
    // Thread: the owner's, while the engine is stopped.
    void connect(const std::shared_ptr<AudioNode>& from, const std::shared_ptr<AudioNode>& to,
                 const AudioFormat& format);

    // The main mixer's input that carries the clicks: an output that plays
    // the clicks and the music apart renders it alone for the clicks and
    // every other input for the music (AudioRenderSource::renderPart).
    // Without one, the clicks are silence and the music is the whole mix.
    // Thread: the owner's, while the engine is stopped.
    void setClickInput(const std::shared_ptr<AudioNode>& node);

    // Starts rendering to the output. Returns nothing on success, or the
    // error whose description is the output's own message. Starting a
    // running engine succeeds and changes nothing.
    // Thread: the owner's. Real-time safe: no.
    [[nodiscard]] std::shared_ptr<const AudioError> start();

    // Stops rendering; synchronous: when it returns no render is running
    // and none will run until the next start. Stopping a stopped engine
    // does nothing.
    // Thread: the owner's, never the render thread. Real-time safe: no.
    void stop();

    // Thread: the owner's.
    bool isRunning() const { return running_; }

    // The output the engine plays through (null when the factory made
    // none), for telling it that a sound was queued.
    // Thread: the owner's; the output itself is safe to wake from any.
    const std::shared_ptr<platform::AudioOutput>& output() const { return output_; }

    // Frames rendered since the engine was made.
    // Thread: the owner's, while stopped (or the render thread).
    double sampleTime() const { return sampleTime_; }

  private:
    // Thread: the output's render thread. Real-time safe: yes.
    void renderOutput(float* const* channels, std::uint32_t channelCount,
                      std::uint32_t frameCount) override;
    // Thread: the output's render thread. Real-time safe: yes.
    void renderPart(platform::OutputPart part, float* const* channels, std::uint32_t channelCount,
                    std::uint32_t frameCount) override;
    // Renders in slices, `render(timeStamp, frames, left, right)` each.
    template <class Render>
    void renderSlices(double& sampleTime, float* const* channels, std::uint32_t channelCount,
                      std::uint32_t frameCount, Render&& render);

    bool isAttached(const AudioNode* node) const;

    std::shared_ptr<platform::AudioOutput> output_;
    std::shared_ptr<AudioMixerNode> mainMixer_;
    std::vector<std::shared_ptr<AudioNode>> attached_;
    bool running_ = false;                   // the owner's thread only
    const AudioNode* clickInput_ = nullptr;  // set while stopped
    double sampleTime_ = 0.0;                // the render thread while running
    double clickSampleTime_ = 0.0;           // the same, for the clicks apart
    std::vector<float> spareChannel_;        // for an output with one channel
};

}  // namespace varnelo::synth
