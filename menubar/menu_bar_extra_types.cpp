// SPDX-License-Identifier: GPL-3.0-or-later
#include "menubar/menu_bar_extra_types.h"

#include <cinttypes>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "host/value_conversions.h"
#include "platform/core/log.h"
#include "platform/tray/tray.h"

namespace varnelo::menubar {
namespace {

using host::Value;

// entries and fallback decide the result of a conversion; typeName and format serve only the text
// of the warning.
struct Table {
    const char* typeName;
    std::vector<std::pair<std::string, std::int64_t>> entries;
    std::int64_t fallback;
    std::string (*format)(std::int64_t);

    // For the control states this gives "MIXED (-1), OFF (0), ON (1)".
    std::string accepted() const {
        std::string out;
        for (const auto& [name, number] : entries) {
            if (!out.empty()) out += ", ";
            out += name + " (" + format(number) + ")";
        }
        return out;
    }
};

std::string hex(std::int64_t n) {
    // The longest text is 0x, 16 digits and the terminator, 19 characters, so 24 are enough. A
    // negative number would show as its unsigned 64-bit pattern.
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, static_cast<std::uint64_t>(n));
    return text;
}

std::string decimal(std::int64_t n) {
    return std::to_string(n);
}

std::int64_t convert(const Table& table, const Value& value) {
    if (value.isAbsent() || value.isNull()) return table.fallback;
    if (value.isNumber()) {
        if (auto n = value.asInt64()) {
            // The fallback is accepted even if a table does not list it among its entries.
            if (*n == table.fallback) return *n;
            for (const auto& entry : table.entries) {
                if (entry.second == *n) return *n;
            }
        }
        // Also reached when the number has no 64-bit integer form. SHIFT and CONTROL combined,
        // 0x60000, equal no single entry, so they are logged and become COMMAND.
        platform::logLine(std::string("[MenuBarExtraTypes] ") + table.typeName + ": " +
                          value.describe() + " is none of the accepted values " + table.accepted() +
                          "; the default " + table.format(table.fallback) + " is used");
        return table.fallback;
    }
    if (value.isString()) {
        for (const auto& entry : table.entries) {
            if (entry.first == value.asString()) return entry.second;
        }
    }
    return table.fallback;
}

// Made once, on first use, by the thread-safe initialisation of function
// statics; read-only afterwards.
const Table& modifierFlagsTable() {
    namespace modifier = platform::tray::modifier;
    // The initialisers follow the order of Table's members: type name, entries, fallback, format.
    static const Table table{MenuBarExtraTypes::modifierFlagsType,
                             {{"CAPS_LOCK", modifier::capsLock},
                              {"SHIFT", modifier::shift},
                              {"CONTROL", modifier::control},
                              {"OPTION", modifier::option},
                              {"COMMAND", modifier::command},
                              {"NUMERIC_PAD", modifier::numericPad},
                              {"HELP", modifier::help},
                              {"FUNCTION", modifier::function}},
                             modifier::command,
                             &hex};
    return table;
}

const Table& controlStateTable() {
    namespace state = platform::tray::control_state;
    static const Table table{MenuBarExtraTypes::controlStateType,
                             {{"MIXED", state::mixed}, {"OFF", state::off}, {"ON", state::on}},
                             state::mixed,
                             &decimal};
    return table;
}

// These objects are built during static initialisation. As the tables are function statics, a
// conversion that ran that early would still find its table complete.
const host::ValueConversion<std::uint64_t> modifierFlagsConversion{
    MenuBarExtraTypes::modifierFlagsType, &MenuBarExtraTypes::NSEventModifierFlags};
const host::ValueConversion<std::int64_t> controlStateConversion{
    MenuBarExtraTypes::controlStateType, &MenuBarExtraTypes::NSControlStateValue};

}  // namespace

std::uint64_t MenuBarExtraTypes::NSEventModifierFlags(const Value& value) {
    // Every value of the table is positive, so the cast keeps it.
    return static_cast<std::uint64_t>(convert(modifierFlagsTable(), value));
}

std::int64_t MenuBarExtraTypes::NSControlStateValue(const Value& value) {
    return convert(controlStateTable(), value);
}

}  // namespace varnelo::menubar
