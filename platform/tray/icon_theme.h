#pragma once
// Which icon names the installed freedesktop icon themes provide. The
// index is built once, when the object is made, by reading every theme's
// index.theme and listing its icon directories; lookups afterwards touch
// no file.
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
    struct Theme {
        std::vector<std::string> inherits;
        // icon name -> (base dir, file) of the first directory that has it
        std::unordered_map<std::string, IconLocation> icons;
    };

    void indexTheme(const std::string& name);

    Options options_;
    std::unordered_map<std::string, Theme> themes_;
    std::vector<std::string> order_;
    std::unordered_map<std::string, IconLocation> unthemed_;
};

}  // namespace varnelo::platform::tray
