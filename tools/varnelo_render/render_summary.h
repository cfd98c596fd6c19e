// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Running figures of a render: peak, RMS and samples beyond full scale.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace varnelo::tools {

class RenderSummary {
  public:
    // Thread: the caller's.
    void add(const float* samples, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const double v = samples[i];
            peak_ = std::max(peak_, std::abs(v));
            sumOfSquares_ += v * v;
            // Adds 1 or 0; a sample at exactly 1.0 or -1.0 is not counted.
            beyondFullScale_ += std::abs(v) > 1.0;
        }
        samples_ += count;
    }

    double peak() const { return peak_; }
    // Before any sample, 0.0 avoids dividing zero by zero.
    double rms() const { return samples_ == 0 ? 0.0 : std::sqrt(sumOfSquares_ / samples_); }
    std::uint64_t beyondFullScale() const { return beyondFullScale_; }
    std::uint64_t samples() const { return samples_; }

  private:
    double peak_ = 0;
    double sumOfSquares_ = 0;
    std::uint64_t beyondFullScale_ = 0;
    std::uint64_t samples_ = 0;
};

}  // namespace varnelo::tools
