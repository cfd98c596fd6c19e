// SPDX-License-Identifier: GPL-3.0-or-later
// The two conversions as the script reaches them: every name, names in the
// wrong case, arrays, numbers in and out of the tables, and no value.

#include "menubar/menu_bar_extra_types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/value_conversions.h"
#include "tests/support/log_capture.h"

namespace {

using varnelo::host::Value;
using varnelo::test::LogCapture;
namespace types = varnelo::menubar::MenuBarExtraTypes;

// One row of a conversion table. The expected value is a signed 64-bit integer, so that the
// unsigned flags and the signed states can share the type.
struct Case {
    const char* what;
    Value value;
    std::int64_t expected;
    bool logged;
};

template <class T>
void expectTable(const char* typeName, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        LogCapture log;
        // Through the host's registry, as a property assignment converts.
        auto converted = varnelo::host::convertValue<T>(typeName, c.value);
        ASSERT_TRUE(converted.has_value()) << typeName << " is not registered";
        EXPECT_EQ(static_cast<std::int64_t>(*converted), c.expected) << typeName << ": " << c.what;
        EXPECT_EQ(log.lines().size(), c.logged ? 1u : 0u) << typeName << ": " << c.what;
    }
}

// Wrong names, arrays, booleans and absent values become command silently; a number outside the
// table does so with one log line. 0x120000 is command and shift together (0x100000 + 0x20000),
// which is refused as a whole, not cut down to one of them.
TEST(MenuBarExtraTypes, ModifierFlagsExpressExactlyOneModifierAndFallBackToCommand) {
    constexpr std::int64_t command = 0x100000;
    expectTable<std::uint64_t>(
        "NSEventModifierFlags",
        {
            {"CAPS_LOCK", Value("CAPS_LOCK"), 0x10000, false},
            {"SHIFT", Value("SHIFT"), 0x20000, false},
            {"CONTROL", Value("CONTROL"), 0x40000, false},
            {"OPTION", Value("OPTION"), 0x80000, false},
            {"COMMAND", Value("COMMAND"), command, false},
            {"NUMERIC_PAD", Value("NUMERIC_PAD"), 0x200000, false},
            {"HELP", Value("HELP"), 0x400000, false},
            {"FUNCTION", Value("FUNCTION"), 0x800000, false},
            {"lower-case shift", Value("shift"), command, false},
            {"lower-case command", Value("command"), command, false},
            {"mixed-case option", Value("Option"), command, false},
            {"an array of two names", Value(Value::Array{"COMMAND", "SHIFT"}), command, false},
            {"an array of one name", Value(Value::Array{"OPTION"}), command, false},
            {"a boolean", Value(true), command, false},
            {"no value", Value(), command, false},
            {"two flags as one number", Value(0x120000), command, true},
            {"the number 5", Value(5), command, true},
            {"the number 0", Value(0), command, true},
            {"a fraction", Value(0.5), command, true},
            {"Option as a number", Value(0x80000), 0x80000, false},
            {"the default as a number", Value(command), command, false},
        });
}

// The fallback -1 is also the value of MIXED, so the result alone cannot tell an accepted -1 from
// a refused 2. The logged column does: 2 writes a line, -1 does not.
TEST(MenuBarExtraTypes, ControlStatesFallBackToMixed) {
    expectTable<std::int64_t>("NSControlStateValue",
                              {
                                  {"ON", Value("ON"), 1, false},
                                  {"OFF", Value("OFF"), 0, false},
                                  {"MIXED", Value("MIXED"), -1, false},
                                  {"lower-case on", Value("on"), -1, false},
                                  {"an array", Value(Value::Array{"ON"}), -1, false},
                                  {"no value", Value(), -1, false},
                                  {"the number 2", Value(2), -1, true},
                                  {"the number 1", Value(1), 1, false},
                                  {"the number 0", Value(0), 0, false},
                                  {"the number -1", Value(-1), -1, false},
                              });
}

TEST(MenuBarExtraTypes, TheDiagnosticNamesTheTypeTheValueAndWhatIsAccepted) {
    LogCapture log;
    EXPECT_EQ(types::NSEventModifierFlags(Value(0x120000)), 0x100000u);
    const std::vector<std::string> first = log.lines();
    ASSERT_EQ(first.size(), 1u);
    const std::string& line = first[0];
    for (const char* part : {"NSEventModifierFlags", "1179648", "CAPS_LOCK (0x10000)",
                             "OPTION (0x80000)", "FUNCTION (0x800000)", "default 0x100000"}) {
        EXPECT_NE(line.find(part), std::string::npos) << part << " missing in: " << line;
    }

    EXPECT_EQ(types::NSControlStateValue(Value(2)), -1);
    const std::vector<std::string> both = log.lines();
    ASSERT_EQ(both.size(), 2u);
    for (const char* part : {"NSControlStateValue", "2", "MIXED (-1)", "OFF (0)", "ON (1)"}) {
        EXPECT_NE(both[1].find(part), std::string::npos) << part << " missing in: " << both[1];
    }
}

}  // namespace
