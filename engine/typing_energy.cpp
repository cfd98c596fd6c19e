// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/typing_energy.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <string_view>

namespace varnelo::engine {

namespace {

// Glyphs by bar level 0..8; levels 0 and 1 are both blank.
constexpr std::array<std::string_view, 9> kBarGlyphs = {
    " ", " ", "\u2582", "\u2583", "\u2584", "\u2585", "\u2586", "\u2587", "\u2588"};

}  // namespace

float energyAfterKeyPress(float energy) {
    const float sum = energy + kKeyStep;
    return sum > kEnergyCeiling ? kEnergyCeiling : sum;
}

float energyAfterDecay(float energy) {
    const float decayed = energy * kDecayFactor;
    return decayed < kEnergyFloor ? 0.0f : decayed;
}

float speedOf(float energy) {
    // The library is built without floating-point contraction, so the
    // product is rounded to a float before the sum, as promised.
    return 1.4f * energy + 0.8f;
}

bool decayRests(float energy, bool restAnnounced, bool hasListeners) {
    return energy == 0.0f && (restAnnounced || !hasListeners);
}

std::string visualizer(bool running, float energy, double seconds) {
    if (!running || !(energy > kEnergyFloor)) return "    ";
    std::string bars;
    for (int i = 0; i < 4; ++i) {
        const double v = (std::sin(1.5 * i + 16 * seconds) * 0.5 + 0.5) * energy * 8;
        const double level = std::trunc(v);
        const std::size_t index = level < 0 ? 0 : (level > 8 ? 8 : static_cast<std::size_t>(level));
        bars += kBarGlyphs[index];
    }
    return bars;
}

}  // namespace varnelo::engine
