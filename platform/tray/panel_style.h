#pragma once
// Whether the desktop's panels are dark, as far as a program that is not
// part of the panel can tell: the GTK theme the session names (GTK_THEME,
// then GTK's settings.ini files). A symbolic icon is drawn in the panel's
// foreground; a pixmap cannot be recoloured by the panel, so the colour
// is chosen here.
//
// Thread: any. Real-time safe: no (it reads files).

#include <filesystem>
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

// kForegroundOnDark or kForegroundOnLight.
Rgb panelForeground(bool dark);

}  // namespace varnelo::platform::tray
