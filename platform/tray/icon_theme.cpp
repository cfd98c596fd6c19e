// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/tray/icon_theme.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <system_error>

namespace varnelo::platform::tray {
namespace fs = std::filesystem;
namespace {

std::string trim(std::string_view s) {
    auto begin = s.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) return {};
    auto end = s.find_last_not_of(" \t\r");
    return std::string(s.substr(begin, end - begin + 1));
}

// Fields are trimmed and empty ones dropped: "a, b,,c" gives a, b and c, so a trailing separator
// adds nothing.
std::vector<std::string> splitList(std::string_view s, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in{std::string(s)};
    while (std::getline(in, part, separator)) {
        auto t = trim(part);
        if (!t.empty()) parts.push_back(std::move(t));
    }
    return parts;
}

// The keys of one group of a desktop-entry style file.
std::unordered_map<std::string, std::string> readGroup(const fs::path& file,
                                                       std::string_view group) {
    std::unordered_map<std::string, std::string> keys;
    // A file that cannot be opened gives no lines and so an empty map, the same result as a file
    // without the group.
    std::ifstream in(file);
    std::string line;
    bool inGroup = false;
    while (std::getline(in, line)) {
        auto t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        if (t.front() == '[') {
            // Every header line sets the flag anew, so the keys of the groups after the wanted one
            // are skipped.
            inGroup = t == "[" + std::string(group) + "]";
            continue;
        }
        if (!inGroup) continue;
        auto eq = t.find('=');
        if (eq == std::string::npos) continue;
        // The first of several equal keys is kept. Only the first '=' splits the line, so a value
        // may contain more of them.
        keys.emplace(trim(t.substr(0, eq)), trim(t.substr(eq + 1)));
    }
    return keys;
}

// A file of the icon `name` in `dir`: SVG first, which draws sharp at any
// size, then PNG, then XPM.
std::optional<fs::path> iconFileIn(const fs::path& dir, std::string_view name) {
    for (const char* extension : {".svg", ".png", ".xpm"}) {
        fs::path file = dir / (std::string(name) + extension);
        std::error_code ec;
        if (fs::is_regular_file(file, ec)) return file;
    }
    return std::nullopt;
}

// An icon name is a file name without its extension, never a path.
bool isIconName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool isDirectory(const fs::path& dir) {
    std::error_code ec;
    return fs::is_directory(dir, ec);
}

std::string gtkSelectedTheme() {
    std::vector<fs::path> candidates;
    // A set XDG_CONFIG_HOME replaces ~/.config rather than adding to it. A file that lacks the
    // key, or leaves it empty, passes the question on to the next candidate.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config) {
        candidates.emplace_back(fs::path(config) / "gtk-3.0" / "settings.ini");
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        candidates.emplace_back(fs::path(home) / ".config" / "gtk-3.0" / "settings.ini");
    }
    candidates.emplace_back("/etc/gtk-3.0/settings.ini");
    for (const auto& file : candidates) {
        auto keys = readGroup(file, "Settings");
        if (auto it = keys.find("gtk-icon-theme-name"); it != keys.end() && !it->second.empty()) {
            return it->second;
        }
    }
    return "hicolor";
}

}  // namespace

// The order of baseDirs is the order of precedence, so the user's own folders are pushed before
// the shared ones.
IconTheme::Options IconTheme::systemOptions() {
    Options options;
    const char* home = std::getenv("HOME");
    if (home && *home) options.baseDirs.push_back(fs::path(home) / ".icons");
    if (const char* dataHome = std::getenv("XDG_DATA_HOME"); dataHome && *dataHome) {
        options.baseDirs.push_back(fs::path(dataHome) / "icons");
    } else if (home && *home) {
        options.baseDirs.push_back(fs::path(home) / ".local" / "share" / "icons");
    }
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    std::string dirs = dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share";
    for (const auto& dir : splitList(dirs, ':'))
        options.baseDirs.push_back(fs::path(dir) / "icons");
    options.unthemedDirs.emplace_back("/usr/share/pixmaps");
    options.selectedTheme = gtkSelectedTheme();
    return options;
}

IconTheme::IconTheme(Options options) : options_(std::move(options)) {
    std::set<std::string> installed;
    for (const auto& base : options_.baseDirs) {
        std::error_code ec;
        fs::directory_iterator it(base, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            if (fs::exists(it->path() / "index.theme"))
                installed.insert(it->path().filename().string());
        }
    }
    for (const auto& name : installed) indexTheme(name);

    std::set<std::string> placed;
    std::function<void(const std::string&)> visit = [&](const std::string& name) {
        if (!themes_.count(name) || !placed.insert(name).second) return;
        order_.push_back(name);
        for (const auto& parent : themes_[name].inherits) visit(parent);
    };
    visit(options_.selectedTheme);
    visit("hicolor");
    for (const auto& name : installed) visit(name);

    // Unthemed icons: loose files directly in a base folder, then the
    // pixmaps folders.
    for (const auto& base : options_.baseDirs)
        if (isDirectory(base)) unthemed_.push_back({base, base});
    for (const auto& dir : options_.unthemedDirs)
        if (isDirectory(dir)) unthemed_.push_back({dir, dir});
}

void IconTheme::indexTheme(const std::string& name) {
    Theme theme;
    bool haveIndex = false;
    std::vector<std::string> directories;
    for (const auto& base : options_.baseDirs) {
        auto index = base / name / "index.theme";
        if (haveIndex || !fs::exists(index)) continue;
        auto keys = readGroup(index, "Icon Theme");
        theme.inherits = splitList(keys["Inherits"], ',');
        directories = splitList(keys["Directories"], ',');
        for (auto& scaled : splitList(keys["ScaledDirectories"], ','))
            directories.push_back(std::move(scaled));
        haveIndex = true;
    }
    // A theme's directories may be spread over several base folders.
    for (const auto& base : options_.baseDirs) {
        for (const auto& dir : directories) {
            if (isDirectory(base / name / dir)) theme.folders.push_back({base, base / name / dir});
        }
    }
    themes_.emplace(name, std::move(theme));
}

std::optional<IconLocation> IconTheme::find(std::string_view name) const {
    if (!isIconName(name)) return std::nullopt;
    for (const auto& themeName : order_) {
        for (const Folder& folder : themes_.at(themeName).folders) {
            if (auto file = iconFileIn(folder.dir, name))
                return IconLocation{themeName, folder.baseDir, std::move(*file)};
        }
    }
    for (const Folder& folder : unthemed_) {
        if (auto file = iconFileIn(folder.dir, name))
            return IconLocation{"", folder.baseDir, std::move(*file)};
    }
    return std::nullopt;
}

}  // namespace varnelo::platform::tray
