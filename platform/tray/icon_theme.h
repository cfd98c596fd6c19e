// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Which icon names the installed freedesktop icon themes provide. Every
// theme's index.theme is read once, when the object is made, and which of
// its icon directories exist; a lookup then asks those directories for the
// one name. The program looks up a handful of names, while the installed
// themes hold tens of thousands of icons: an index of them all cost more
// memory than the rest of the tray.
//
// Search order for a name: the selected theme, the themes it inherits
// (depth first, as index.theme lists them), "hicolor", then every other
// installed theme by name, then the unthemed directories.
//
// Thread: any, once built (lookups only read). Real-time safe: no.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace varnelo::platform::tray {

struct IconLocation {
    std::string theme;              // empty for an unthemed icon
    std::filesystem::path baseDir;  // the folder that holds the theme (or the icon)
    std::filesystem::path file;
};

class IconTheme {
  public:
    struct Options {
        // Folders that hold themes, first wins for a theme's index.theme.
        std::vector<std::filesystem::path> baseDirs;
        // Folders of icons that belong to no theme (/usr/share/pixmaps).
        std::vector<std::filesystem::path> unthemedDirs;
        std::string selectedTheme = "hicolor";
    };

    // The folders the icon theme rules name: ~/.icons,
    // $XDG_DATA_HOME/icons, $XDG_DATA_DIRS/icons, /usr/share/pixmaps; the
    // selected theme from GTK's settings.ini when there is one.
    static Options systemOptions();

    explicit IconTheme(Options options);

    std::optional<IconLocation> find(std::string_view name) const;
    bool provides(std::string_view name) const { return find(name).has_value(); }

    // Themes in search order, for diagnostics and tests.
    const std::vector<std::string>& searchOrder() const { return order_; }

  private:
    struct Folder {
        std::filesystem::path baseDir;
        std::filesystem::path dir;
    };
    struct Theme {
        std::vector<std::string> inherits;
        // The theme's icon directories that exist, in the order they are
        // searched: base folder by base folder, as index.theme lists them.
        std::vector<Folder> folders;
    };

    void indexTheme(const std::string& name);

    Options options_;
    std::unordered_map<std::string, Theme> themes_;
    std::vector<std::string> order_;
    std::vector<Folder> unthemed_;
};

}  // namespace varnelo::platform::tray
