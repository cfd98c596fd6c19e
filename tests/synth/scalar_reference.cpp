// SPDX-License-Identifier: GPL-3.0-or-later
// The renderers' exact values are those of the scalar sin and exp: every
// test in this program sees the scalar path unless it asks for the vector
// one itself (and puts the scalar one back).

#include <gtest/gtest.h>

#include "synth/vector_math.h"

namespace {

class ScalarMath final : public ::testing::Environment {
  public:
    void SetUp() override { varnelo::synth::setVectorMathEnabled(false); }
};

[[maybe_unused]] ::testing::Environment* const scalarMath =
    ::testing::AddGlobalTestEnvironment(new ScalarMath);

}  // namespace
