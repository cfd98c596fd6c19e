// What both render callbacks share: the weak hold on the module, the silence
// flag, the status, and which buffers they write.

#include <gtest/gtest.h>

#include <memory>

#include "render_output.h"
#include "synth/click_render_callback.h"
#include "synth/music_render_callback.h"

using namespace varnelo::synth;
using varnelo::synth::testing::kUntouched;
using varnelo::synth::testing::RenderOutput;

namespace {

struct Pools {
    VoicePool musicVoices;
    VoicePool clickVoices;
};

struct MusicSide {
    using Callback = MusicRenderCallback<Pools>;
    static Callback make(std::weak_ptr<Pools> pools) { return Callback(std::move(pools)); }
    static VoicePool& pool(Pools& pools) { return pools.musicVoices; }
    // A square wave: never zero, so every frame it sounds is visible.
    static void trigger(Pools& pools, double duration) {
        pools.musicVoices.trigger(440.0, 0.5f, duration, 1, 0.0f, false);
    }
};

struct ClickSide {
    using Callback = ClickRenderCallback<Pools>;
    static Callback make(std::weak_ptr<Pools> pools) { return Callback(std::move(pools), 42); }
    static VoicePool& pool(Pools& pools) { return pools.clickVoices; }
    // Model 3 is mostly noise: no frame comes out exactly 0.
    static void trigger(Pools& pools, double duration) {
        pools.clickVoices.trigger(0.0, 0.22f, duration, 3, 220.0f, true);
    }
};

template <class Side>
class RenderCallback : public ::testing::Test {
  protected:
    std::shared_ptr<Pools> pools = std::make_shared<Pools>();
    typename Side::Callback callback = Side::make(pools);

    std::int32_t render(RenderOutput& out, std::uint32_t frames, bool& isSilence) {
        return callback(isSilence, AudioTimeStamp{}, frames, out.list);
    }
};

}  // namespace

using Sides = ::testing::Types<MusicSide, ClickSide>;
TYPED_TEST_SUITE(RenderCallback, Sides);

TYPED_TEST(RenderCallback, HoldsTheModuleOnlyWeakly) {
    EXPECT_EQ(this->pools.use_count(), 1);
}

TYPED_TEST(RenderCallback, OnceTheModuleIsGoneSignalsSilenceAndLeavesEveryBufferUntouched) {
    TypeParam::trigger(*this->pools, 1.0);
    this->pools.reset();
    RenderOutput out(64);
    bool isSilence = false;
    EXPECT_EQ(this->render(out, 64, isSilence), 0);
    EXPECT_TRUE(isSilence);
    for (const auto& channel : out.channels)
        for (float sample : channel) ASSERT_EQ(sample, kUntouched);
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
    TypeParam::trigger(*this->pools, 1.0);
    RenderOutput out(8);
    bool isSilence = true;
    EXPECT_EQ(this->render(out, 0, isSilence), 0);
    EXPECT_FALSE(isSilence);
    for (const auto& channel : out.channels)
        for (float sample : channel) ASSERT_EQ(sample, kUntouched);
    EXPECT_EQ(TypeParam::pool(*this->pools)[0].age, 0.0);
}

// Which buffers a list of 1, 2 or 3 gets written: the first two at most,
// both with the same mono signal.
TYPED_TEST(RenderCallback, WritesTheSameSignalToTheFirstTwoBuffersAndNoOther) {
    struct Case {
        std::uint32_t numberBuffers;
        int written;
    };
    for (const Case c : {Case{1, 1}, Case{2, 2}, Case{3, 2}}) {
        SCOPED_TRACE(c.numberBuffers);
        auto module = std::make_shared<Pools>();
        auto render = TypeParam::make(module);
        TypeParam::trigger(*module, 1.0);
        RenderOutput out(256, c.numberBuffers);
        bool isSilence = true;
        EXPECT_EQ(render(isSilence, AudioTimeStamp{}, 256, out.list), 0);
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

TYPED_TEST(RenderCallback, AListWithNoBufferGetsNothingWrittenButTimeStillPasses) {
    TypeParam::trigger(*this->pools, 1.0);
    RenderOutput out(32, 0);
    bool isSilence = true;
    EXPECT_EQ(this->render(out, 32, isSilence), 0);
    EXPECT_FALSE(isSilence);
    for (const auto& channel : out.channels)
        for (float sample : channel) ASSERT_EQ(sample, kUntouched);
    EXPECT_GT(TypeParam::pool(*this->pools)[0].age, 0.0);
}

TYPED_TEST(RenderCallback, IsUsableAsARenderBlock) {
    RenderBlock block = this->callback;
    TypeParam::trigger(*this->pools, 1.0);
    RenderOutput out(16);
    bool isSilence = true;
    EXPECT_EQ(block(isSilence, AudioTimeStamp{}, 16, out.list), 0);
    EXPECT_FALSE(isSilence);
    EXPECT_NE(out.channels[0][0], kUntouched);
}
