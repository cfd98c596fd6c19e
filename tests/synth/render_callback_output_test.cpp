// SPDX-License-Identifier: GPL-3.0-or-later
// What both render callbacks share: the silence flag, the status, which
// channels they write (render_callback_output.h), and the voice bank they
// render.

#include <gtest/gtest.h>

#include <memory>

#include "render_output.h"
#include "synth/click_render_callback.h"
#include "synth/music_render_callback.h"
#include "synth/voice_bank.h"

using namespace varnelo::synth;
using varnelo::synth::testing::kUntouched;
using varnelo::synth::testing::RenderOutput;

namespace {

struct MusicSide {
    using Callback = MusicRenderCallback;
    static Callback make(std::shared_ptr<VoiceBank> bank) { return Callback(std::move(bank)); }
    static VoicePool& pool(VoiceBank& bank) { return bank.music(); }
    // A square wave: never zero, so every frame it sounds is visible.
    static void trigger(VoiceBank& bank, double duration) {
        bank.music().trigger(440.0, 0.5f, duration, 1, 0.0f, false);
    }
};

struct ClickSide {
    using Callback = ClickRenderCallback;
    static Callback make(std::shared_ptr<VoiceBank> bank) { return Callback(std::move(bank), 42); }
    static VoicePool& pool(VoiceBank& bank) { return bank.clicks(); }
    // Model 3 is mostly noise: no frame comes out exactly 0.
    static void trigger(VoiceBank& bank, double duration) {
        bank.clicks().trigger(0.0, 0.22f, duration, 3, 220.0f, true);
    }
};

template <class Side>
class RenderCallback : public ::testing::Test {
  protected:
    std::shared_ptr<VoiceBank> bank = std::make_shared<VoiceBank>();
    typename Side::Callback callback = Side::make(bank);

    std::int32_t render(RenderOutput& out, std::uint32_t frames, bool& isSilence) {
        return callback(isSilence, AudioTimeStamp{}, frames, out.buffers());
    }
};

}  // namespace

using Sides = ::testing::Types<MusicSide, ClickSide>;
TYPED_TEST_SUITE(RenderCallback, Sides);

// The engine may let go of the bank while a graph it built still renders
// (someone else holds the graph): the callback keeps the pools it plays.
TYPED_TEST(RenderCallback, RendersItsBanksVoicesAfterEveryOtherOwnerLetGo) {
    TypeParam::trigger(*this->bank, 1.0);
    std::weak_ptr<VoiceBank> watch = this->bank;
    this->bank.reset();
    ASSERT_FALSE(watch.expired());
    RenderOutput out(64);
    bool isSilence = true;
    EXPECT_EQ(this->render(out, 64, isSilence), 0);
    EXPECT_FALSE(isSilence);
    for (float sample : out.channels[0]) ASSERT_NE(sample, 0.0f);
}

TYPED_TEST(RenderCallback, WithNoVoiceWritesZerosAndDoesNotSignalSilence) {
    RenderOutput out(64);
    bool isSilence = true;
    EXPECT_EQ(this->render(out, 64, isSilence), 0);
    EXPECT_FALSE(isSilence);
    for (int c = 0; c < 2; ++c)
        for (float sample : out.channels[c]) ASSERT_EQ(sample, 0.0f);
    for (float sample : out.channels[2]) ASSERT_EQ(sample, kUntouched);
}

TYPED_TEST(RenderCallback, ZeroFramesWritesNothingAndAdvancesNoVoice) {
    TypeParam::trigger(*this->bank, 1.0);
    RenderOutput out(8);
    bool isSilence = true;
    EXPECT_EQ(this->render(out, 0, isSilence), 0);
    EXPECT_FALSE(isSilence);
    for (const auto& channel : out.channels)
        for (float sample : channel) ASSERT_EQ(sample, kUntouched);
    EXPECT_EQ(TypeParam::pool(*this->bank)[0].age, 0.0);
}

// Which of 1, 2 or 3 channels get written: the first two at most,
// both with the same mono signal.
TYPED_TEST(RenderCallback, WritesTheSameSignalToTheFirstTwoChannelsAndNoOther) {
    struct Case {
        std::uint32_t channels;
        int written;
    };
    for (const Case c : {Case{1, 1}, Case{2, 2}, Case{3, 2}}) {
        SCOPED_TRACE(c.channels);
        auto own = std::make_shared<VoiceBank>();
        auto render = TypeParam::make(own);
        TypeParam::trigger(*own, 1.0);
        RenderOutput out(256, c.channels);
        bool isSilence = true;
        EXPECT_EQ(render(isSilence, AudioTimeStamp{}, 256, out.buffers()), 0);
        EXPECT_FALSE(isSilence);
        for (std::size_t i = 0; i < 256; ++i) {
            ASSERT_NE(out.channels[0][i], kUntouched);
            ASSERT_NE(out.channels[0][i], 0.0f);
            const float expectedSecond = c.written == 2 ? out.channels[0][i] : kUntouched;
            ASSERT_EQ(out.channels[1][i], expectedSecond);
            ASSERT_EQ(out.channels[2][i], kUntouched);
        }
    }
}

TYPED_TEST(RenderCallback, NoChannelAtAllGetsNothingWrittenButTimeStillPasses) {
    TypeParam::trigger(*this->bank, 1.0);
    RenderOutput out(32, 0);
    bool isSilence = true;
    EXPECT_EQ(this->render(out, 32, isSilence), 0);
    EXPECT_FALSE(isSilence);
    for (const auto& channel : out.channels)
        for (float sample : channel) ASSERT_EQ(sample, kUntouched);
    EXPECT_GT(TypeParam::pool(*this->bank)[0].age, 0.0);
}

TYPED_TEST(RenderCallback, IsUsableAsARenderBlock) {
    RenderBlock block = this->callback;
    TypeParam::trigger(*this->bank, 1.0);
    RenderOutput out(16);
    bool isSilence = true;
    EXPECT_EQ(block(isSilence, AudioTimeStamp{}, 16, out.buffers()), 0);
    EXPECT_FALSE(isSilence);
    EXPECT_NE(out.channels[0][0], kUntouched);
}
