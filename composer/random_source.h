#pragma once
// Where the composer's chance comes from. The product draws from the system
// generator; tests script the draws.

#include <cstdint>

namespace varnelo::composer {

class RandomSource {
  public:
    virtual ~RandomSource() = default;

    // A uniformly distributed integer from 0 to n - 1; n > 0.
    // Thread: the caller's (the metronome queue in the product).
    virtual std::uint32_t uniform(std::uint32_t n) = 0;
};

// The system's unseeded generator (arc4random_uniform). Each draw is a
// system call: fine five times a second, never on the audio thread.
class SystemRandomSource final : public RandomSource {
  public:
    std::uint32_t uniform(std::uint32_t n) override;
};

}  // namespace varnelo::composer
