// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The value conversions of the menu components' properties, registered
// before main under the type names the item's manager declares:
//
//   "NSEventModifierFlags" -> the modifier of a shortcut (a mask of one flag)
//     CAPS_LOCK 0x10000, SHIFT 0x20000, CONTROL 0x40000, OPTION 0x80000,
//     COMMAND 0x100000, NUMERIC_PAD 0x200000, HELP 0x400000,
//     FUNCTION 0x800000; default COMMAND
//   "NSControlStateValue"  -> the check state of an item
//     MIXED -1, OFF 0, ON 1; default MIXED
//
// Both follow one rule: no value gives the default; a number is kept when it
// is one of the table's values (or the default), otherwise the default is
// used and a line in the log says why; anything else is looked up as a name,
// exactly and case-sensitively, and a name the table lacks quietly gives the
// default. So exactly one modifier can be expressed: an array of names, a
// lower-case name or a number combining two flags all give COMMAND.

#include <cstdint>

#include "host/value.h"

namespace varnelo::menubar {

namespace MenuBarExtraTypes {

inline constexpr const char* modifierFlagsType = "NSEventModifierFlags";
inline constexpr const char* controlStateType = "NSControlStateValue";

// Thread: any (the tables are made once, on first use, and only read).
std::uint64_t NSEventModifierFlags(const host::Value& value);
std::int64_t NSControlStateValue(const host::Value& value);

}  // namespace MenuBarExtraTypes

}  // namespace varnelo::menubar
