// SPDX-License-Identifier: GPL-3.0-or-later
// The typing energy's arithmetic, case by case: what the script is promised
// is single precision rounded step by step, so the expected values are the
// exact floats, widened.

#include "engine/typing_energy.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace varnelo::engine {
namespace {

TEST(TypingEnergy, AKeyPressAdds018UpTo1) {
    struct Case {
        float before;
        double after;
    } cases[] = {
        {0.0f, 0.18000000715255737},
        {0.18f, 0.36000001430511475},
        {0.5f, 0.68000000715255737},
        {0.9f, 1.0},  // 1.08 is capped
        {0.82f, 1.0},
        {1.0f, 1.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<double>(energyAfterKeyPress(c.before)), c.after) << c.before;
    }
}

TEST(TypingEnergy, ADecayTickKeeps96PercentAndDropsToExactlyZeroBelowTheFloor) {
    struct Case {
        float before;
        float after;
    } cases[] = {
        {1.0f, 0.96f},
        {0.18f, 0.18f * 0.96f},
        {0.0105f, 0.0105f * 0.96f},  // 0.01008: still above the floor
        {0.0104f, 0.0f},             // 0.009984: below it
        {0.01f / 0.96f, 0.01f},      // the floor itself is kept
        {0.01f, 0.0f},
        {0.0f, 0.0f},
    };
    for (const Case& c : cases) EXPECT_EQ(energyAfterDecay(c.before), c.after) << c.before;
}

TEST(TypingEnergy, TheEnergyReachesZeroAtTheTickThatCrossesTheFloor) {
    struct Case {
        float from;
        int ticksToZero;
    } cases[] = {{1.0f, 113}, {0.18f, 71}, {0.0104f, 1}};
    for (const Case& c : cases) {
        float energy = c.from;
        int ticks = 0;
        while (energy != 0.0f && ticks < 1000) {
            energy = energyAfterDecay(energy);
            ++ticks;
        }
        EXPECT_EQ(ticks, c.ticksToZero) << c.from;
    }
}

// 0.69253385 is nine ticks from 1: there rounding the product before the sum
// and rounding once at the end give different floats.
TEST(TypingEnergy, TheSpeedIs14TimesTheEnergyPlus08RoundedStepByStep) {
    struct Case {
        float energy;
        double speed;
    } cases[] = {
        {0.0f, 0.800000011920929},
        {0.18f, 1.0520000457763672},
        {0.9f, 2.059999942779541},
        {1.0f, 2.2000000476837158},
        {0.69253385066986084f, 1.7695474624633789},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<double>(speedOf(c.energy)), c.speed) << c.energy;
    }
}

TEST(TypingEnergy, TheDecayRestsOnlyAtZeroOnceTheRestIsToldOrNobodyListens) {
    struct Case {
        float energy;
        bool restAnnounced;
        bool hasListeners;
        bool rests;
    } cases[] = {
        {0.0f, true, true, true},                                    // said once already
        {0.0f, false, true, false},                                  // still to be said
        {0.0f, false, false, true},                                  // nobody to tell
        {0.0f, true, false, true},     {0.011f, true, true, false},  // still decaying
        {0.011f, false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decayRests(c.energy, c.restAnnounced, c.hasListeners), c.rests)
            << c.energy << " told " << c.restAnnounced << " listeners " << c.hasListeners;
    }
}

// Four bars on one sine wave: sin(1.5 i + 16 t) scaled to the energy × 8,
// levels 0 and 1 blank.
TEST(TypingEnergy, TheVisualizerFollowsTheWaveAtTheGivenTimeAndEnergy) {
    constexpr double kPi = 3.141592653589793;
    struct Case {
        double time;
        float energy;
        bool running;
        std::string bars;
    } cases[] = {
        {0.0, 1.0f, true, "\u2584\u2587\u2584 "},
        {0.0, 0.5f, true, "\u2582\u2583\u2582 "},
        {kPi / 32, 1.0f, true, "\u2588\u2584 \u2583"},   // the wave peaks: level 8
        {1800000000.125, 1.0f, true, "\u2587  \u2585"},  // full precision of t
        {0.0, 0.01f, true, "    "},                      // the threshold itself is blank
        {0.0, 1.0f, false, "    "},                      // stopped
    };
    for (const Case& c : cases) {
        EXPECT_EQ(visualizer(c.running, c.energy, c.time), c.bars)
            << "t " << c.time << ", energy " << c.energy;
    }
}

TEST(TypingEnergy, BelowEnergy025TheVisualizerIsAlwaysBlank) {
    for (const float energy : {0.011f, 0.1f, 0.2499f}) {
        for (int step = 0; step < 200; ++step) {
            const double t = 1800000000.0 + step * 0.005;  // more than a full cycle
            ASSERT_EQ(visualizer(true, energy, t), "    ") << energy << " at " << t;
        }
    }
}

// One cycle of the wave is 2π/16 s; sampled every millisecond through it,
// each bar shows every glyph from blank (levels 0 and 1) to level 7, and
// never the full block, which needs the wave at exactly 1.
TEST(TypingEnergy, AtFullEnergyEachBarPassesThroughLevels0To7InOneCycle) {
    const std::vector<std::string> glyphs = {" ",      "\u2582", "\u2583", "\u2584",
                                             "\u2585", "\u2586", "\u2587"};
    std::vector<std::set<std::string>> seen(4);
    const double start = 1800000000.0;
    for (int ms = 0; ms <= 393; ++ms) {
        const std::string bars = visualizer(true, 1.0f, start + ms / 1000.0);
        std::size_t at = 0;
        for (auto& bar : seen) {
            const std::size_t length = bars[at] == ' ' ? 1 : 3;  // U+258x is three bytes
            bar.insert(bars.substr(at, length));
            at += length;
        }
        ASSERT_EQ(at, bars.size()) << bars;
    }
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i], std::set<std::string>(glyphs.begin(), glyphs.end()));
    }
}

}  // namespace
}  // namespace varnelo::engine
