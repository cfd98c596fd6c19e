// SPDX-License-Identifier: GPL-3.0-or-later
#include "synth/audio_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "synth/flush_denormals.h"
#include "synth/units.h"

namespace varnelo::synth {

// The graph renders at the rate every output is opened with; nothing
// resamples between them.
static_assert(kFramesPerSecond == static_cast<std::uint32_t>(platform::kOutputSampleRate));

namespace {

// Never returns, so the code after a failed check can dereference the pointers it tested.
[[noreturn]] void misuse(const char* what) {
    std::fprintf(stderr, "AudioEngine: %s\n", what);
    std::abort();
}

}  // namespace

AudioEngine::AudioEngine(const platform::AudioOutputFactory& makeOutput)
    : mainMixer_(std::make_shared<AudioMixerNode>()), spareChannel_(kMaxFramesPerSlice) {
    // An empty factory leaves the output null, which start() reports as an error.
    if (makeOutput) output_ = makeOutput();
}

AudioEngine::~AudioEngine() {
    stop();
    // The nodes may outlive the engine in their owners' hands; they must not
    // keep pointers to nodes that only the engine kept alive.
    for (const auto& node : attached_) node->inputs_.clear();
    mainMixer_->inputs_.clear();
}

// The main mixer counts as attached without being in `attached_`, so code that must reach every
// node handles it separately.
bool AudioEngine::isAttached(const AudioNode* node) const {
    if (node == mainMixer_.get()) return true;
    return std::any_of(attached_.begin(), attached_.end(),
                       [node](const auto& attached) { return attached.get() == node; });
}

void AudioEngine::attachNode(const std::shared_ptr<AudioNode>& node) {
    if (running_) misuse("attachNode while running");
    if (!node) misuse("attachNode with no node");
    if (isAttached(node.get())) return;
    attached_.push_back(node);
}

void AudioEngine::connect(const std::shared_ptr<AudioNode>& from,
                          const std::shared_ptr<AudioNode>& to, const AudioFormat& format) {
    if (running_) misuse("connect while running");
    if (!from || !to || from == to) misuse("connect needs two different nodes");
    if (!isAttached(from.get()) || !isAttached(to.get())) misuse("connect before attachNode");
    if (!to->acceptsInputs()) misuse("connect to a node without inputs");
    if (format != AudioFormat::standard(kSampleRate, 2)) {
        misuse("connect with a format other than 44100 Hz stereo");
    }
    // One output, one destination: drop the node's earlier connection.
    auto dropFrom = [&](AudioNode& node) { std::erase(node.inputs_, from.get()); };
    // Removing first also keeps a repeated connection to the mixer from being listed, and summed,
    // twice.
    dropFrom(*mainMixer_);
    for (const auto& node : attached_) dropFrom(*node);

    if (to->acceptsManyInputs()) {
        to->inputs_.push_back(from.get());
    } else {
        to->inputs_.assign(1, from.get());
    }
}

std::shared_ptr<const AudioError> AudioEngine::start() {
    if (running_) return nullptr;
    if (!output_) return std::make_shared<AudioError>("No audio output is available.");
    // Levels set while stopped hold from the first frame, without a glide.
    for (const auto& node : attached_) {
        const float volume = node->volume();
        node->glide_ = AudioNode::VolumeGlide{volume, volume, 0.0f, 0};
    }
    // Rendering may begin inside this call, so the levels are set before it. On failure `running_`
    // stays false and start() can be tried again.
    if (auto message = output_->start(*this)) {
        return std::make_shared<AudioError>(std::move(*message));
    }
    running_ = true;
    return nullptr;
}

void AudioEngine::stop() {
    if (!running_) return;
    // `running_` is only true after a successful start, so the output is not null here.
    output_->stop();
    running_ = false;
}

void AudioEngine::setClickInput(const std::shared_ptr<AudioNode>& node) {
    if (running_) misuse("setClickInput while running");
    if (node && !isAttached(node.get())) misuse("setClickInput before attachNode");
    // A null node clears the choice.
    clickInput_ = node.get();
}

template <class Render>
void AudioEngine::renderSlices(double& sampleTime, float* const* channels,
                               std::uint32_t channelCount, std::uint32_t frameCount,
                               Render&& render) {
    if (channelCount == 0) return;
    ScopedFlushDenormals flushDenormals;
    float* left = channels[0];
    float* right = channelCount > 1 ? channels[1] : nullptr;

    std::uint32_t done = 0;
    while (done < frameCount) {
        // A request for two and a half slices renders as full, full, half. No slice outgrows the
        // spare channel, which each one overwrites from its beginning.
        const std::uint32_t n = std::min(frameCount - done, kMaxFramesPerSlice);
        const AudioTimeStamp timeStamp{sampleTime};
        // With one channel the right side is rendered into the spare buffer and dropped, so the
        // output carries the left side only.
        render(timeStamp, n, left + done, right != nullptr ? right + done : spareChannel_.data());
        sampleTime += n;
        done += n;
    }
    for (std::uint32_t c = 2; c < channelCount; ++c) std::fill_n(channels[c], frameCount, 0.0f);
}

void AudioEngine::renderOutput(float* const* channels, std::uint32_t channelCount,
                               std::uint32_t frameCount) {
    renderSlices(sampleTime_, channels, channelCount, frameCount,
                 [this](const AudioTimeStamp& timeStamp, std::uint32_t n, float* left,
                        float* right) { mainMixer_->render(timeStamp, n, left, right); });
}

void AudioEngine::renderPart(platform::OutputPart part, float* const* channels,
                             std::uint32_t channelCount, std::uint32_t frameCount) {
    const bool clicks = part == platform::OutputPart::clicks;
    // Both parts cover the same stretch of time in separate calls. Rendering 256 frames of each
    // moves each clock by 256; one shared clock would move by 512.
    renderSlices(clicks ? clickSampleTime_ : sampleTime_, channels, channelCount, frameCount,
                 [this, clicks](const AudioTimeStamp& timeStamp, std::uint32_t n, float* left,
                                float* right) {
                     mainMixer_->renderSome(timeStamp, n, left, right, clickInput_, clicks);
                 });
}

}  // namespace varnelo::synth
