// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The composer's draws for a repeatable render: PCG32 (O'Neill), with
// rejection so every value below n is equally likely, exactly as the system
// generator's bounded draw promises.

#include <cstdint>

#include "composer/random_source.h"

namespace varnelo::tools {

class SeededRandomSource final : public composer::RandomSource {
  public:
    explicit SeededRandomSource(std::uint64_t seed) {
        next();
        state_ += seed;
        next();
    }

    // Thread: the caller's.
    std::uint32_t uniform(std::uint32_t n) override {
        if (n <= 1) return 0;
        // The largest multiple of n that fits, so the remainder is unbiased.
        const std::uint32_t threshold = (0u - n) % n;
        for (;;) {
            const std::uint32_t r = next();
            if (r >= threshold) return r % n;
        }
    }

  private:
    std::uint32_t next() {
        const std::uint64_t old = state_;
        state_ = old * 6364136223846793005ull + kIncrement;
        const auto xorShifted = static_cast<std::uint32_t>(((old >> 18u) ^ old) >> 27u);
        const auto rotation = static_cast<std::uint32_t>(old >> 59u);
        return (xorShifted >> rotation) | (xorShifted << ((0u - rotation) & 31u));
    }

    static constexpr std::uint64_t kIncrement = 1442695040888963407ull;
    std::uint64_t state_ = 0;
};

}  // namespace varnelo::tools
