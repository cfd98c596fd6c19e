// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A random source that answers from a script and remembers what was asked,
// so a test can set each draw and check the order and ranges of the draws.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "composer/random_source.h"

namespace varnelo::composer::testing {

class ScriptedRandom final : public RandomSource {
  public:
    // Answers `answers` in order, then `otherwise` for every further draw.
    explicit ScriptedRandom(std::vector<std::uint32_t> answers = {}, std::uint32_t otherwise = 0)
        : answers_(std::move(answers)), otherwise_(otherwise) {}

    std::uint32_t uniform(std::uint32_t n) override {
        asked.push_back(n);
        const std::uint32_t value = next_ < answers_.size() ? answers_[next_++] : otherwise_;
        EXPECT_LT(value, n) << "the script answers outside the range asked for";
        return value;
    }

    // The range of every draw made, in order.
    std::vector<std::uint32_t> asked;

  private:
    std::vector<std::uint32_t> answers_;
    std::size_t next_ = 0;
    std::uint32_t otherwise_;
};

}  // namespace varnelo::composer::testing
