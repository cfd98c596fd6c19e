// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/settings/settings_json.h"

#include <gtest/gtest.h>

#include <string>

namespace varnelo::platform {
namespace {

TEST(SettingsJson, GivesBackEveryStringItWrote) {
    // The explicit length of 3 keeps the nul inside a, nul, b; built from the bare literal, the
    // string would end after a.
    const SettingsMap items = {
        {"", "an empty key"},
        {"sound.preset", "2"},
        {"quotes \" and \\ backslashes", "line\nbreak\ttab\rreturn"},
        {"control", std::string("\x01\x1f\x7f", 3)},
        {"nul", std::string("a\0b", 3)},
        {"unicode", "Soft Pad \u266b \xf0\x9f\x8e\xb9 \u00e9"},
        {"empty value", ""},
    };
    const std::string text = encodeSettings(items);
    const DecodedSettings decoded = decodeSettings(text);
    ASSERT_TRUE(decoded.items) << decoded.error << "\n" << text;
    EXPECT_EQ(*decoded.items, items);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(encodeSettings({}), "{}\n");
    EXPECT_EQ(encodeSettings({{"a", "1"}, {"b", "2"}}), "{\n  \"a\": \"1\",\n  \"b\": \"2\"\n}\n");
}

TEST(SettingsJson, ReadsAFileEditedByHand) {
    const DecodedSettings decoded = decodeSettings(
        " \r\n{ \"a\" :\"\\u00e9\\ud83c\\udfb9\\/\\b\\f\" ,\"b\":\"1\", \"b\":\"2\"}\t\n");
    ASSERT_TRUE(decoded.items) << decoded.error;
    EXPECT_EQ(*decoded.items,
              (SettingsMap{{"a", "\u00e9\xf0\x9f\x8e\xb9/\b\f"}, {"b", "2"}}));  // last b wins
}

TEST(SettingsJson, RefusesAnythingButOneObjectOfStringsInUtf8) {
    // Some of these are valid JSON but not one object of strings, such as [] or a number as value.
    const char* bad[] = {
        "",
        "   ",
        "[]",
        "\"text\"",
        "{\"a\": 1}",
        "{\"a\": null}",
        "{\"a\": {\"b\": \"c\"}}",
        "{\"a\": \"b\",}",
        "{\"a\" \"b\"}",
        "{\"a\": \"b\"",
        "{\"a\": \"b",
        "{\"a\": \"b\"} {}",
        "{\"a\": \"\\x\"}",
        "{\"a\": \"\\u12\"}",
        "{\"a\": \"\\ud800\"}",
        "{\"a\": \"\\udc00\"}",
        "{\"a\": \"raw\ttab\"}",
        "{\"a\": \"\xff\"}",
        "{a: \"b\"}",
    };
    for (const char* text : bad) {
        const DecodedSettings decoded = decodeSettings(text);
        EXPECT_FALSE(decoded.items) << "accepted: " << text;
        EXPECT_NE(decoded.error.find("at byte"), std::string::npos) << decoded.error;
    }
}

}  // namespace
}  // namespace varnelo::platform
