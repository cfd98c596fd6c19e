// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/varnelo_render/render_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnelo::tools {
namespace {

TEST(RenderOptions, ReadsEveryOptionInBothSpellings) {
    // The list mixes the two spellings, a value as the next argument or after an equals sign. The
    // seed is the largest 64-bit value, 2^64 - 1, which would not survive a detour through a
    // double or a signed integer.
    const auto parsed =
        parseRenderOptions({"--seconds", "2.5", "--keys-per-second=8", "--sound-preset", "2",
                            "--click-preset=3", "--no-clicks", "--seed", "18446744073709551615",
                            "--out=x.wav", "--music-volume", "0.25", "--click-volume=2"});
    // Stops here on a refused line, because the next line dereferences options.
    ASSERT_TRUE(parsed.options) << parsed.error;
    const RenderOptions& o = *parsed.options;
    EXPECT_DOUBLE_EQ(o.seconds, 2.5);
    EXPECT_DOUBLE_EQ(o.keysPerSecond, 8.0);
    EXPECT_EQ(o.soundPreset, 2);
    EXPECT_EQ(o.clickPreset, 3);
    EXPECT_FALSE(o.clicks);
    EXPECT_EQ(o.seed, 18446744073709551615ull);
    EXPECT_EQ(o.out, "x.wav");
    EXPECT_DOUBLE_EQ(o.musicVolume, 0.25);
    EXPECT_DOUBLE_EQ(o.clickVolume, 2.0);
    EXPECT_FALSE(parsed.helpRequested);
}

TEST(RenderOptions, TakesDefaultsWhenNothingIsGivenAndNoticesHelp) {
    const auto parsed = parseRenderOptions({});
    ASSERT_TRUE(parsed.options);
    EXPECT_DOUBLE_EQ(parsed.options->seconds, 10.0);
    EXPECT_TRUE(parsed.options->clicks);
    EXPECT_TRUE(parsed.options->out.empty());
    EXPECT_TRUE(parseRenderOptions({"--help"}).helpRequested);
}

TEST(RenderOptions, RefusesBadLinesWithAMessageNamingTheProblem) {
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // Each message is a fragment to look for, so a short entry pins just the start of the text.
    // The value 0.00001 is above 0 and still refused: times 44100 it is 0.441 frames, which rounds
    // to none.
    const Case cases[] = {
        {{"--seconds", "0"}, "--seconds takes a number of seconds above 0, at most 3600, not '0'"},
        {{"--seconds", "-3"}, "--seconds takes"},
        {{"--seconds", "nan"}, "--seconds takes"},
        {{"--seconds", "4000"}, "--seconds takes"},
        {{"--seconds", "0.00001"}, "--seconds takes at least one frame (1/44100 s), not '0.00001'"},
        {{"--seconds", "3s"}, "not '3s'"},
        {{"--keys-per-second", "-1"}, "--keys-per-second takes a number from 0 to 1000"},
        {{"--sound-preset", "5"}, "--sound-preset takes a whole number from 0 to 4, not '5'"},
        {{"--sound-preset", "1.5"}, "--sound-preset takes"},
        {{"--click-preset", "-1"}, "--click-preset takes a whole number from 0 to 3"},
        {{"--seed", "-1"}, "--seed takes a whole number"},
        {{"--music-volume", "2.5"}, "--music-volume takes a number from 0 to 2, not '2.5'"},
        {{"--click-volume", "-0.1"}, "--click-volume takes a number from 0 to 2"},
        {{"--seed"}, "--seed needs a value"},
        {{"--out="}, "--out takes a file name"},
        {{"--no-clicks=yes"}, "--no-clicks takes no value"},
        {{"--loud"}, "unknown option '--loud'"},
        {{"x.wav"}, "unexpected argument 'x.wav'"},
        {{"--"}, "unexpected argument '--'"},
    };
    for (const Case& c : cases) {
        const auto parsed = parseRenderOptions(c.arguments);
        EXPECT_FALSE(parsed.options) << c.arguments.front();
        EXPECT_NE(parsed.error.find(c.message), std::string::npos)
            << "got '" << parsed.error << "' for " << c.arguments.front();
    }
}

}  // namespace
}  // namespace varnelo::tools
