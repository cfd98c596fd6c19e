// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "host/event_dispatcher.h"

using varnelo::host::normalizeEventName;
using varnelo::host::Value;

TEST(Value, IntegersAreFiniteWholeNumbersThatFit64Bits) {
    struct Case {
        Value value;
        std::optional<std::int64_t> expected;
    };
    // The literal 9007199254740993.0 is 2^53 + 1, which a double cannot hold, so it is already
    // ...992 before the call. -2^63 is the lowest value that fits, while 2^63 is one past the
    // highest.
    const Case cases[] = {
        {Value(0), 0},
        {Value(-1), -1},
        {Value(9007199254740993.0), 9007199254740992},
        {Value(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min()},
        {Value(9223372036854775808.0), std::nullopt},
        {Value(1.5), std::nullopt},
        {Value(std::nan("")), std::nullopt},
        {Value(std::numeric_limits<double>::infinity()), std::nullopt},
        {Value("1"), std::nullopt},
        {Value(true), std::nullopt},
        {Value(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.asInt64(), c.expected) << c.value.describe();
}

// A bare name gains the prefix and a capital, so "change" becomes "topChange".
TEST(ComponentEvents, OnNamesTravelAsTopNames) {
    EXPECT_EQ(normalizeEventName("onItemPress"), "topItemPress");
    EXPECT_EQ(normalizeEventName("topItemPress"), "topItemPress");
    EXPECT_EQ(normalizeEventName("change"), "topChange");
}
