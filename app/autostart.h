// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The user's XDG autostart entry for Varnelo, written only when the user asks
// for it: `varnelo --autostart on|off`, or "Start at Login" in the menu.

#include <optional>
#include <string>

namespace varnelo::app {

// Where the entry lives: $XDG_CONFIG_HOME/autostart/varnelo.desktop, or
// $HOME/.config/autostart/varnelo.desktop when XDG_CONFIG_HOME is unset or not
// absolute (as the base directory rules say). None when HOME is unset or not
// absolute either. Read afresh from the environment on every call.
std::optional<std::string> autostartEntryPath();

// The entry's text, starting `executable` (an absolute path) on login.
std::string autostartEntry(const std::string& executable);

// Whether the desktop will start Varnelo at login: the entry is there and
// neither hidden (Hidden=true) nor switched off by a session's own settings
// (X-GNOME-Autostart-enabled=false). An entry that cannot be read counts as
// off.
// Thread: any.
bool autostartEnabled();

// Rewrites an entry that an earlier version wrote for `executable` without
// the TryExec key, so that the session skips it once the program is gone.
// An entry the user has changed is left as it is. Answers whether it was
// rewritten.
// Thread: any.
bool refreshAutostartEntry(const std::string& executable);

// Writes the entry (atomically: a temporary file renamed into place) or
// removes it; removing an entry that is not there succeeds, and a folder in
// the entry's place is refused, never removed. Answers an
// error message, or nothing on success.
// Thread: any.
std::optional<std::string> setAutostart(bool enabled, const std::string& executable);

}  // namespace varnelo::app
