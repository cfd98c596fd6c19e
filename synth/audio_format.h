// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The format of a connection between two nodes of the audio graph.

#include <cstdint>

namespace varnelo::synth {

class AudioFormat {
  public:
    // The standard format: 32-bit float samples, one buffer per channel
    // (deinterleaved). The graph renders 44 100 Hz stereo, the only
    // standard format its connections accept.
    // Thread: any.
    static AudioFormat standard(double sampleRate, std::uint32_t channelCount) {
        return AudioFormat(sampleRate, channelCount);
    }

    double sampleRate() const { return sampleRate_; }
    std::uint32_t channelCount() const { return channelCount_; }

    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;

  private:
    AudioFormat(double sampleRate, std::uint32_t channelCount)
        : sampleRate_(sampleRate), channelCount_(channelCount) {}

    double sampleRate_;
    std::uint32_t channelCount_;
};

}  // namespace varnelo::synth
