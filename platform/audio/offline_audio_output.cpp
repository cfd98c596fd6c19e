// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/audio/offline_audio_output.h"

namespace varnelo::platform {

std::optional<std::string> OfflineAudioOutput::start(AudioRenderSource& source) {
    // A second start() keeps the first source even when given another; only a stop() in between
    // lets it change.
    if (source_ == nullptr) source_ = &source;
    return std::nullopt;
}

void OfflineAudioOutput::stop() {
    source_ = nullptr;
}

bool OfflineAudioOutput::render(float* const* channels, std::uint32_t channelCount,
                                std::uint32_t frameCount) {
    if (source_ == nullptr) return false;
    source_->renderOutput(channels, channelCount, frameCount);
    return true;
}

bool OfflineAudioOutput::renderPart(OutputPart part, float* const* channels,
                                    std::uint32_t channelCount, std::uint32_t frameCount) {
    if (source_ == nullptr) return false;
    source_->renderPart(part, channels, channelCount, frameCount);
    return true;
}

}  // namespace varnelo::platform
