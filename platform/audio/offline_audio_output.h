// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// An output without a device: nothing pulls on its own; its owner pulls
// blocks with render(), on its own thread and at its own pace. The offline
// renderer plays the graph through it, faster than real time.

#include <cstdint>

#include "platform/audio/audio_output.h"

namespace varnelo::platform {

class OfflineAudioOutput final : public AudioOutput {
  public:
    std::optional<std::string> start(AudioRenderSource& source) override;
    void stop() override;

    // Pulls `frameCount` frames into the `channelCount` buffers of
    // `channels` from the started source. Returns false, and writes nothing,
    // when the output is not started.
    // Thread: one thread at a time, the same as start() and stop().
    // Real-time safe: as the source is.
    bool render(float* const* channels, std::uint32_t channelCount, std::uint32_t frameCount);
    // The same for one part of the source (AudioRenderSource::renderPart).
    bool renderPart(OutputPart part, float* const* channels, std::uint32_t channelCount,
                    std::uint32_t frameCount);

    bool isStarted() const { return source_ != nullptr; }

  private:
    AudioRenderSource* source_ = nullptr;
};

}  // namespace varnelo::platform
