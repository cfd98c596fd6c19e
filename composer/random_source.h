// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Where the composer's chance comes from. The product draws from the
// system's generator (handed in by the engine); tests script the draws.

#include <cstdint>

namespace varnelo::composer {

class RandomSource {
  public:
    virtual ~RandomSource() = default;

    // A uniformly distributed integer from 0 to n - 1; n > 0.
    // Thread: the caller's (the metronome queue in the product).
    virtual std::uint32_t uniform(std::uint32_t n) = 0;
};

}  // namespace varnelo::composer
