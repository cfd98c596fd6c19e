// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/tray/panel_style.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace varnelo::platform::tray {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // The lambda takes unsigned char because std::tolower is undefined for the negative values a
    // plain char may hold.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return std::string(s.substr(first, last - first + 1));
}

bool truthy(std::string_view v) {
    const std::string l = lower(v);
    return l == "1" || l == "true" || l == "yes";
}

// The verdict of one settings.ini: absent when it says nothing of either key.
std::optional<bool> darkFromSettings(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::optional<bool> preferDark;
    std::optional<std::string> themeName;
    bool inSettings = false;
    std::string line;
    while (std::getline(in, line)) {
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        if (t[0] == '[') {
            inSettings = t == "[Settings]";
            continue;
        }
        if (!inSettings) continue;
        const auto eq = t.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim(t.substr(0, eq));
        const std::string value = trim(t.substr(eq + 1));
        // A repeated key overwrites the earlier value, so the last line counts.
        if (key == "gtk-application-prefer-dark-theme") preferDark = truthy(value);
        if (key == "gtk-theme-name") themeName = value;
    }
    // A file that sets only the dark preference, to 0, still gives a verdict of light, and that
    // ends the search in themeIsDark.
    if (!preferDark && !themeName) return std::nullopt;
    return preferDark.value_or(false) ||
           (themeName && lower(*themeName).find("dark") != std::string::npos);
}

}  // namespace

bool themeIsDark(std::string_view gtkTheme,
                 const std::vector<std::filesystem::path>& settingsFiles) {
    // A given name settles the matter without reading a file: "Adwaita:dark" is dark, "Adwaita" is
    // light.
    if (!gtkTheme.empty()) return lower(gtkTheme).find("dark") != std::string::npos;
    for (const auto& file : settingsFiles)
        if (auto dark = darkFromSettings(file)) return *dark;
    return false;
}

bool sessionThemeIsDark() {
    std::vector<std::filesystem::path> files;
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // The rules say a relative XDG path is to be ignored.
    if (configHome && configHome[0] == '/')
        files.emplace_back(std::filesystem::path(configHome) / "gtk-3.0/settings.ini");
    else if (home && home[0] == '/')
        files.emplace_back(std::filesystem::path(home) / ".config/gtk-3.0/settings.ini");
    const char* dirs = std::getenv("XDG_CONFIG_DIRS");
    std::string list = dirs && *dirs ? dirs : "/etc/xdg";
    std::size_t start = 0;
    // The <= admits the empty piece after a trailing colon: "/a:" gives "/a" and then "", which
    // the test below drops.
    while (start <= list.size()) {
        const auto colon = list.find(':', start);
        const std::string dir =
            list.substr(start, colon == std::string::npos ? colon : colon - start);
        if (!dir.empty() && dir[0] == '/')
            files.emplace_back(std::filesystem::path(dir) / "gtk-3.0/settings.ini");
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    const char* gtkTheme = std::getenv("GTK_THEME");
    // getenv may return null, from which no string_view can be made, so an unset variable becomes
    // the empty name.
    return themeIsDark(gtkTheme ? gtkTheme : "", files);
}

std::optional<bool> hostPanelIsDark(std::string_view hostProgram) {
    if (hostProgram == "gnome-shell") return true;
    return std::nullopt;
}

bool panelIsDark(const PanelFacts& facts) {
    if (auto fixed = hostPanelIsDark(facts.hostProgram)) return *fixed;
    if (!facts.gtkTheme.empty()) return themeIsDark(facts.gtkTheme, {});
    if (facts.colourScheme == 1u) return true;
    if (facts.colourScheme == 2u) return false;
    return facts.themeFilesDark;
}

Rgb panelForeground(bool dark) {
    return dark ? kForegroundOnDark : kForegroundOnLight;
}

}  // namespace varnelo::platform::tray
