// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// How a menu item's settings read as com.canonical.dbusmenu properties.
// Pure functions, so they are tested without a bus.
//
// Thread: any. Real-time safe: no (they allocate).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo::platform::tray {

// dbusmenu labels treat "_" as the mnemonic marker; doubling every
// underscore makes the panel show the title exactly as given.
std::string escapeLabel(std::string_view title);

// The "shortcut" property (type aas): one chord of modifier names and the
// key. The modifier mask is read the way Qt reads the same flags on Linux:
// command is "Control", control is "Super", option is "Alt", shift is
// "Shift"; the other flags have no name. A single upper-case letter as key
// means that letter with Shift, as the original desktop reads it. No key
// (absent or empty) gives no shortcut: an empty result.
std::vector<std::vector<std::string>> shortcutFor(const std::optional<std::string>& key,
                                                  std::uint64_t modifierMask);

}  // namespace varnelo::platform::tray
