// SPDX-License-Identifier: GPL-3.0-or-later
#include "composer/metronome_tick.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/composer/scripted_random.h"

using namespace varnelo::composer;
using varnelo::composer::testing::ScriptedRandom;

namespace {

constexpr float kLow = 0.1f;
constexpr float kMiddle = 0.4f;
constexpr float kHigh = 0.6f;  // no octave draw below 0.7
// Adds a draw of 100 after the melody step: tick 5 asks for {3, 100} here, but for {3} at exactly
// 0.7.
constexpr float kTop = 0.9f;

// "M", "MB", "MH", "I" or "" for what a tick plays.
std::string roles(const TickPlan& plan) {
    // Letters follow the order of plan.notes, so expecting "MH" also pins the melody at index 0
    // and the harmony at index 1, which the tests that index notes directly rely on.
    std::string out;
    for (std::size_t i = 0; i < plan.noteCount; ++i) {
        switch (plan.notes[i].role) {
            case NoteRole::melody:
                out += 'M';
                break;
            case NoteRole::bass:
                out += 'B';
                break;
            case NoteRole::harmony:
                out += 'H';
                break;
            case NoteRole::idle:
                out += 'I';
                break;
        }
    }
    return out;
}

// Returns the first match among the first noteCount entries, or nullptr if the role is absent. The
// pointer refers into the plan, so callers keep the plan in a named local while they use it.
const ComposedNote* find(const TickPlan& plan, NoteRole role) {
    for (std::size_t i = 0; i < plan.noteCount; ++i)
        if (plan.notes[i].role == role) return &plan.notes[i];
    return nullptr;
}

}  // namespace

// The rhythm by tick number modulo 8, with every chance taken (draw 0).
TEST(MetronomeTick, PlaysEachBandsPatternOverTheTicksAfterAStart) {
    struct Band {
        const char* name;
        float energy;
        // Index 0 stands for ticks 8 and 16, not for the first tick after a start, which is index
        // 1.
        std::vector<std::string> byTickMod8;
    };
    const Band bands[] = {
        {"low", kLow, {"M", "", "", "", "M", "", "", ""}},
        {"middle", kMiddle, {"MB", "", "M", "", "M", "", "M", ""}},
        {"high", kHigh, {"MB", "M", "MH", "M", "MB", "M", "MH", "M"}},
    };
    for (const Band& band : bands) {
        // Sixteen ticks cover each remainder twice, so a pattern that changed after the first
        // eight would show.
        for (std::int64_t tick = 1; tick <= 16; ++tick) {
            SCOPED_TRACE(::testing::Message() << band.name << " band, tick " << tick);
            ScriptedRandom random({}, 0);
            const TickPlan plan = composeTick(tick, band.energy, 0, 5, random);
            EXPECT_EQ(roles(plan), band.byTickMod8[static_cast<std::size_t>(tick % 8)]);
            EXPECT_FALSE(plan.skippedNoMusic);
        }
    }
}

TEST(MetronomeTick, TheIdleBandPlaysASoftLowNoteOnMultiplesOf16WithChance15In100) {
    struct Case {
        std::int64_t tick;
        // The first answer, out of 100, plays the note when below 15; the second picks one of
        // three pitches. A 14 goes on to ask for 3, while a 15 ends the tick after one draw. Ticks
        // 8, 1 and 17 script winning zeros but expect no request, so their silence comes from the
        // tick and not from chance.
        std::vector<std::uint32_t> draws;
        std::vector<std::uint32_t> asked;
        double frequency;  // 0: no note
    };
    const Case cases[] = {
        {16, {14, 0}, {100, 3}, 130.815},
        {32, {0, 1}, {100, 3}, 146.83},
        {48, {3, 2}, {100, 3}, 164.815},
        {16, {15}, {100}, 0},
        {64, {99}, {100}, 0},
        {8, {0, 0}, {}, 0},
        {1, {0, 0}, {}, 0},
        {17, {0, 0}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "tick " << c.tick);
        ScriptedRandom random(c.draws);
        const TickPlan plan = composeTick(c.tick, 0.0f, 2, 4, random);
        EXPECT_EQ(random.asked, c.asked);
        // The idle note has its own pitch and leaves the melody where it was, whether or not it
        // sounds.
        EXPECT_EQ(plan.scaleIndex, 4);
        if (c.frequency == 0) {
            EXPECT_EQ(plan.noteCount, 0u);
            continue;
        }
        // Stops the test before notes[0] is read if the plan is not a single idle note.
        ASSERT_EQ(roles(plan), "I");
        const ComposedNote& note = plan.notes[0];
        EXPECT_EQ(note.frequency, c.frequency);
        EXPECT_EQ(note.amplitude, 0.08f);  // whatever the profile
        EXPECT_EQ(note.duration, 3.5);
        EXPECT_EQ(note.decayRate, 1.0f);
        EXPECT_EQ(note.profile, 2);
    }
}

TEST(MetronomeTick, OnlyAnEnergyOfExactlyZeroIsIdle) {
    ScriptedRandom random({1});
    // Tick 4 tells the bands apart: the low band plays its melody there, while the idle band plays
    // on multiples of 16 and would be silent.
    const TickPlan plan = composeTick(4, 0.01f, 0, 0, random);
    EXPECT_EQ(roles(plan), "M");
}

// The draws come in a fixed order: harmony chance, melody step, octave
// chance, bass root; each only when its tick and band call for it.
TEST(MetronomeTick, DrawsOnlyWhatTheTickNeedsInTheOrderHarmonyMelodyOctaveBass) {
    struct Case {
        float energy;
        std::int64_t tick;
        // Melody step and bass root both ask for 3, so {3, 3} alone cannot show which came first.
        // The {3, 100, 3} of kTop at tick 4 can, because the octave request follows the melody
        // step and precedes the bass.
        std::vector<std::uint32_t> asked;
    };
    const Case cases[] =
        {
            {kLow, 4, {3}},           {kLow, 5, {}},          {kMiddle, 8, {3, 3}},
            {kMiddle, 6, {3}},        {kHigh, 6, {100, 3}},   {kHigh, 4, {3, 3}},
            {0.7f, 5, {3}},        // 0.7 itself draws no octave
            {0.71f, 5, {3, 100}},  // just above does
            {kTop, 6, {100, 3, 100}}, {kTop, 4, {3, 100, 3}}, {kTop, 5, {3, 100}},
        };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "energy " << c.energy << ", tick " << c.tick);
        ScriptedRandom random({}, 0);
        // The plan is dropped on purpose; what matters is what the call leaves in random.asked.
        composeTick(c.tick, c.energy, 1, 3, random);
        EXPECT_EQ(random.asked, c.asked);
    }
}

TEST(MetronomeTick, HarmonyPlaysWhenItsDrawIsBelow70) {
    for (const std::uint32_t draw : {0u, 69u, 70u, 99u}) {
        SCOPED_TRACE(draw);
        // The harmony draw takes the first answer and the melody step the second, where 1 means
        // stay. The draws 69 and 70 sit on either side of the limit.
        ScriptedRandom random({draw, 1});
        EXPECT_EQ(roles(composeTick(2, kHigh, 0, 3, random)), draw < 70 ? "MH" : "M");
    }
}

TEST(MetronomeTick, TheMelodyDoublesWithDrawBelow30OnlyAboveEnergy07) {
    struct Case {
        float energy;
        std::uint32_t octaveDraw;
        double frequency;
    };
    // Position 4 is 440, so a doubled note reads 880. In the last case the scripted 0 would win
    // the octave chance, but at exactly 0.7 it is not asked for and stays unused.
    for (const Case c : {Case{kTop, 0, 880.0}, Case{kTop, 29, 880.0}, Case{kTop, 30, 440.0},
                         Case{0.7f, 0, 440.0}}) {
        SCOPED_TRACE(::testing::Message() << c.energy << ", draw " << c.octaveDraw);
        ScriptedRandom random({1, c.octaveDraw});  // melody stays on position 4
        const TickPlan plan = composeTick(1, c.energy, 0, 4, random);
        ASSERT_EQ(roles(plan), "M");
        EXPECT_EQ(plan.notes[0].frequency, c.frequency);
    }
}

TEST(MetronomeTick, TheMelodyStepsDownStaysOrStepsUpAndWrapsAtBothEnds) {
    struct Case {
        std::int64_t from;
        std::uint32_t draw;
        std::int64_t to;
    };
    // The step is the draw minus one, taken modulo the ten scale positions: 0 with draw 0 gives
    // -1, which becomes 9, and 9 with draw 2 gives 10, which becomes 0.
    for (const Case c :
         {Case{4, 0, 3}, Case{4, 1, 4}, Case{4, 2, 5}, Case{0, 0, 9}, Case{9, 2, 0}}) {
        SCOPED_TRACE(::testing::Message() << c.from << " with draw " << c.draw);
        ScriptedRandom random({c.draw});
        // kHigh keeps the energy below the octave range, so the frequency must equal the plain
        // scale entry.
        const TickPlan plan = composeTick(1, kHigh, 0, c.from, random);
        EXPECT_EQ(plan.scaleIndex, c.to);
        EXPECT_EQ(plan.notes[0].frequency, kScale[static_cast<std::size_t>(c.to)]);
    }
}

// Harmony sits two positions above the melody's new position, wrapping from
// 8 to 0 and from 9 to 1, and is never doubled.
TEST(MetronomeTick, HarmonyWrapsAroundTheScaleAndIsNeverDoubled) {
    struct Case {
        std::int64_t from;
        std::uint32_t step;
        double melody;
        double harmony;
    };
    // From 7 a draw of 2 moves the melody to 8, and the harmony at 10 wraps to 0, which is 261.63.
    // From 3 a draw of 1 stays, and the harmony lands on 5 without wrapping.
    for (const Case c : {Case{7, 2, 783.99 * 2, 261.63}, Case{9, 1, 880.0 * 2, 293.66},
                         Case{3, 1, 392.0 * 2, 523.25}}) {
        SCOPED_TRACE(c.from);
        ScriptedRandom random({0, c.step, 0});  // harmony yes, step, octave yes
        const TickPlan plan = composeTick(6, kTop, 3, c.from, random);
        ASSERT_EQ(roles(plan), "MH");
        EXPECT_EQ(plan.notes[0].frequency, c.melody);
        EXPECT_EQ(plan.notes[1].frequency, c.harmony);
    }
}

// Amplitude, decay rate and duration per profile; the duration shortens
// from energy 0.55 on.
TEST(MetronomeTick, TakesEachProfilesNoteParametersAndItsLengthFromTheEnergy) {
    struct Case {
        std::int64_t profile;
        float amplitude;
        float decayRate;
        double calm;
        double busy;
    };
    for (const Case c : {Case{0, 0.22f, 6.5f, 0.6, 0.45}, Case{1, 0.16f, 8.0f, 0.5, 0.35},
                         Case{2, 0.24f, 1.0f, 3.0, 2.0}, Case{3, 0.22f, 3.5f, 1.5, 1.0}}) {
        SCOPED_TRACE(c.profile);
        for (const float energy : {0.54f, 0.55f}) {
            ScriptedRandom random({}, 1);
            // A draw of 1 keeps the melody in place but also lets a harmony through where the band
            // offers one, so the melody is looked up by its role.
            const TickPlan plan = composeTick(2, energy, c.profile, 0, random);
            const ComposedNote* melody = find(plan, NoteRole::melody);
            ASSERT_NE(melody, nullptr);
            EXPECT_EQ(melody->amplitude, c.amplitude);
            EXPECT_EQ(melody->decayRate, c.decayRate);
            EXPECT_EQ(melody->duration, energy < 0.55f ? c.calm : c.busy);
            EXPECT_EQ(melody->profile, c.profile);
        }
    }
}

// Products of single-precision values are rounded once, in single precision:
// 0.16f × 0.8f is 0.12800000607967377, where 0.16 × 0.8 in double rounded to
// float would give 0.12799999117851257.
TEST(MetronomeTick, ScalesLowBandAndHarmonyAmplitudesInSinglePrecision) {
    struct Case {
        std::int64_t profile;
        double lowBand;  // × 0.8
        double harmony;  // × 0.65
    };
    for (const Case c : {Case{0, 0.17599999904632568, 0.14299999177455902},
                         Case{1, 0.12800000607967377, 0.10399999469518661},
                         Case{2, 0.19200000166893005, 0.15599998831748962}}) {
        SCOPED_TRACE(c.profile);
        ScriptedRandom low({}, 1);
        // Widening a float to double loses nothing, so the comparison sees the last bit of the
        // single-precision product. For profile 0 it is 0.22f × 0.8f, close to 0.176.
        EXPECT_EQ(static_cast<double>(composeTick(4, kLow, c.profile, 0, low).notes[0].amplitude),
                  c.lowBand);
        ScriptedRandom high({}, 0);
        const TickPlan plan = composeTick(2, kHigh, c.profile, 0, high);
        const ComposedNote* harmony = find(plan, NoteRole::harmony);
        ASSERT_NE(harmony, nullptr);
        EXPECT_EQ(static_cast<double>(harmony->amplitude), c.harmony);
    }
}

TEST(MetronomeTick, TheBassPlaysARootAnOctaveDownWithItsOwnParameters) {
    struct Case {
        std::uint32_t root;
        std::int64_t profile;
        // These are not simply half of the idle band's pitches: 130.815 / 2 is 65.4075, while the
        // bass expects 65.405.
        double frequency;
        float decayRate;
    };
    for (const Case c :
         {Case{0, 0, 65.405, 2.5f}, Case{1, 2, 73.415, 0.8f}, Case{2, 3, 82.405, 2.5f}}) {
        SCOPED_TRACE(c.root);
        ScriptedRandom random({1, c.root});
        const TickPlan plan = composeTick(8, kMiddle, c.profile, 0, random);
        ASSERT_EQ(roles(plan), "MB");
        const ComposedNote& bass = plan.notes[1];
        EXPECT_EQ(bass.frequency, c.frequency);
        EXPECT_EQ(bass.amplitude, 0.32f);
        // This is 2.2 in single precision widened to double. Melody lengths such as 0.6 are
        // compared as plain doubles, so the two kinds of literal cannot be swapped.
        EXPECT_EQ(bass.duration, 2.200000047683716);
        EXPECT_EQ(bass.decayRate, c.decayRate);
        EXPECT_EQ(bass.profile, c.profile);
    }
}

TEST(MetronomeTick, TheNoMusicProfileSkipsWithoutDrawingOrMovingTheMelody) {
    // Values outside 0 to 3, here 5 and -1, are treated like profile 4. Tick 16 at kTop would
    // otherwise play melody and bass, so the silence is due to the profile.
    for (const std::int64_t profile : {4, 5, -1}) {
        SCOPED_TRACE(profile);
        ScriptedRandom random({}, 0);
        const TickPlan plan = composeTick(16, kTop, profile, 6, random);
        EXPECT_TRUE(plan.skippedNoMusic);
        EXPECT_EQ(plan.noteCount, 0u);
        EXPECT_EQ(plan.scaleIndex, 6);
        EXPECT_TRUE(random.asked.empty());
    }
}
