// SPDX-License-Identifier: GPL-3.0-or-later
#include "synth/voice.h"

#include <gtest/gtest.h>

#include <cstddef>

#include "synth/voice_bank.h"

using varnelo::synth::kTwoPi;
using varnelo::synth::VoiceBank;
using varnelo::synth::VoicePool;

namespace {

int triggerPlain(VoicePool& pool, double frequency) {
    return pool.trigger(frequency, 0.5f, 1.0, 0, 2.0f, false);
}

}  // namespace

TEST(VoicePool, StartsWithEverySlotFree) {
    VoicePool pool;
    for (std::size_t i = 0; i < VoicePool::kSize; ++i) EXPECT_FALSE(pool[i].active.load());
    EXPECT_FALSE(pool.anyActive());
    EXPECT_EQ(VoicePool::size(), 16u);
}

TEST(VoicePool, StoresTheNoteUnchangedWithAPhaseStepOfFrequencyTimesTwoPiOver44100) {
    VoicePool pool;
    pool[0].phase = 3.0;  // left over from an earlier note
    pool[0].age = 9.0;
    ASSERT_EQ(pool.trigger(440.0, 0.22f, -1.5, 7, 220.0f, true), 0);
    const auto& voice = pool[0];
    EXPECT_EQ(voice.frequency, 440.0);
    EXPECT_EQ(voice.phase, 0.0);
    EXPECT_EQ(voice.phaseIncrement, (440.0 * 6.283185307179586) / 44100.0);
    EXPECT_EQ(voice.age, 0.0);
    EXPECT_EQ(voice.duration, -1.5);
    EXPECT_EQ(voice.amplitude, 0.22f);
    EXPECT_EQ(voice.decayRate, 220.0f);
    EXPECT_TRUE(voice.isClick);
    EXPECT_EQ(voice.profile, 7);
    EXPECT_TRUE(voice.active.load());

    ASSERT_EQ(pool.trigger(0.0, 0.22f, 0.2, 0, 220.0f, true), 1);
    EXPECT_EQ(pool[1].phaseIncrement, 0.0);
}

TEST(VoicePool, TheLowestFreeSlotWinsWhateverOrderSlotsWereFreedIn) {
    VoicePool pool;
    for (int i = 0; i < 8; ++i) ASSERT_EQ(triggerPlain(pool, 100.0 + i), i);
    pool[5].active.store(false);  // freed first
    pool[0].active.store(false);
    EXPECT_EQ(triggerPlain(pool, 1.0), 0);
    EXPECT_EQ(triggerPlain(pool, 2.0), 5);
    EXPECT_EQ(triggerPlain(pool, 3.0), 8);
}

TEST(VoicePool, AFullPoolDropsTheSeventeenthNoteAndLeavesTheSixteenAlone) {
    VoicePool pool;
    for (int i = 0; i < 16; ++i) ASSERT_EQ(triggerPlain(pool, 100.0 + i), i);
    pool[3].age = 0.5;  // a note under way
    EXPECT_EQ(pool.trigger(999.0, 1.0f, 9.0, 2, 1.0f, false), -1);
    for (int i = 0; i < 16; ++i) {
        const auto& voice = pool[static_cast<std::size_t>(i)];
        EXPECT_TRUE(voice.active.load());
        EXPECT_EQ(voice.frequency, 100.0 + i);
        EXPECT_EQ(voice.duration, 1.0);
    }
    EXPECT_EQ(pool[3].age, 0.5);
}

TEST(VoiceBank, ResetFreesEverySlotOfBothPoolsAndTouchesNothingElse) {
    VoiceBank bank;
    VoicePool& music = bank.music();
    VoicePool& clicks = bank.clicks();
    for (int i = 0; i < 16; ++i) {
        triggerPlain(music, 200.0 + i);
        clicks.trigger(0.0, 0.22f, 0.2, 1, 220.0f, true);
    }
    music[4].age = 0.3;
    bank.reset();
    EXPECT_FALSE(music.anyActive());
    EXPECT_FALSE(clicks.anyActive());
    EXPECT_EQ(music[4].age, 0.3);
    EXPECT_EQ(music[4].frequency, 204.0);
    EXPECT_EQ(triggerPlain(music, 1.0), 0);
    EXPECT_EQ(music[0].age, 0.0);
}
