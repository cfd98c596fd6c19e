// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Whether the desktop's panels are dark, as far as a program that is not
// part of the panel can tell: a host whose panel has a colour of its own,
// else the GTK theme the session names (GTK_THEME), else the desktop's
// light or dark preference, else GTK's settings.ini files. A symbolic icon
// is drawn in the panel's foreground; a pixmap cannot be recoloured by the
// panel, so the colour is chosen here.
//
// Thread: any. Real-time safe: no (it reads files).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray/title_icon.h"

namespace varnelo::platform::tray {

// Dark when `gtkTheme` (GTK_THEME's value, "Name" or "Name:variant") says
// so, else when the first settings.ini that sets them prefers the dark
// variant or names a theme with "dark" in its name. Light otherwise.
bool themeIsDark(std::string_view gtkTheme,
                 const std::vector<std::filesystem::path>& settingsFiles);

// The same for this process's environment: GTK_THEME, then
// $XDG_CONFIG_HOME/gtk-3.0/settings.ini and each of $XDG_CONFIG_DIRS.
bool sessionThemeIsDark();

// Whether a host's panel has a colour of its own, whatever the desktop's
// theme: GNOME Shell's top bar is dark in its light style too. Absent for
// a panel that follows the theme (or one not known).
std::optional<bool> hostPanelIsDark(std::string_view hostProgram);

// What tells whether the panel is dark, strongest first.
struct PanelFacts {
    // The program that hosts the tray (the watcher's owner), "" if unknown.
    std::string hostProgram;
    // GTK_THEME's value: the user's own word.
    std::string gtkTheme;
    // The desktop's light or dark preference from its settings portal
    // (org.freedesktop.appearance color-scheme): 1 dark, 2 light, 0 or
    // absent none.
    std::optional<std::uint32_t> colourScheme;
    // What GTK's settings.ini files say (see themeIsDark).
    bool themeFilesDark = false;
};
bool panelIsDark(const PanelFacts& facts);

// kForegroundOnDark or kForegroundOnLight.
Rgb panelForeground(bool dark);

}  // namespace varnelo::platform::tray
