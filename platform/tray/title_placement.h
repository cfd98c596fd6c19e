// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Where the status item's title goes. A few panels draw an item's label
// (XAyatanaLabel) beside its icon; most draw only the icon, so there the
// title is drawn into the icon instead. Drawing it in both places on a
// panel that shows labels would show it twice, so the choice follows the
// panel that hosts the item: the process that owns the
// StatusNotifierWatcher name.
//
// Thread: any. Real-time safe: no.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace varnelo::platform::tray {

enum class TitlePlacement { label, icon, both };

inline bool placesLabel(TitlePlacement p) {
    return p != TitlePlacement::icon;
}
inline bool placesIcon(TitlePlacement p) {
    return p != TitlePlacement::label;
}

// The placement for a host whose program is called `programName` (the
// file name of its executable, no folder): the label for the hosts known
// to draw labels, the icon for everything else.
TitlePlacement placementForHost(std::string_view programName);

// The desktop a host's program belongs to, for the log ("KDE Plasma" for
// kded5, which serves Plasma's watcher); empty for a program not known.
std::string_view hostDesktopName(std::string_view programName);

// The user's choice from VARNELO_TRAY_TITLE ("label", "icon" or "both");
// absent when unset or empty. Any other value is absent too, with one log
// line saying it was ignored.
std::optional<TitlePlacement> placementFromEnvironment();
std::optional<TitlePlacement> parsePlacement(std::string_view value);

// The program a process runs, from /proc: the file name of its first
// command-line word, or its command name; empty when the process cannot be
// read (gone, or in another namespace).
std::string programNameOfProcess(pid_t pid);

}  // namespace varnelo::platform::tray
