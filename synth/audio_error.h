// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Why the audio engine could not start, in words a person can read.

#include <string>
#include <utility>

namespace varnelo::synth {

class AudioError {
  public:
    explicit AudioError(std::string description) : description_(std::move(description)) {}

    // The output device's own message, e.g. SDL's.
    const std::string& localizedDescription() const { return description_; }

  private:
    std::string description_;
};

}  // namespace varnelo::synth
