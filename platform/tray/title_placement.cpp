// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/tray/title_placement.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/core/log.h"

namespace varnelo::platform::tray {
namespace {

// The hosts that draw an item's label next to its icon. Everything not
// listed gets the title drawn into the icon: a wrong guess there still
// shows the title once, where a wrong guess here would show nothing.
struct LabelHost {
    const char* program;
    const char* why;
};
constexpr LabelHost kLabelHosts[] = {
    {"gnome-shell",
     "the AppIndicator extension serves the watcher from inside the shell and draws the label "
     "beside the icon"},
    {"indicator-application-service",
     "the indicator stack's watcher; its panels (Unity, the MATE and Xfce indicator applets) "
     "draw labels"},
    {"ayatana-indicator-application-service",
     "the Ayatana fork of the same service, which the label property comes from"},
};

std::string baseName(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string readSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text;
    // A command line can be long; only the first word matters.
    text.resize(4096);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

}  // namespace

std::string_view hostDesktopName(std::string_view programName) {
    struct Known {
        std::string_view program;
        std::string_view desktop;
    };
    static constexpr Known kKnown[] = {
        {"gnome-shell", "GNOME Shell"},
        {"kded5", "KDE Plasma"},
        {"kded6", "KDE Plasma"},
        {"plasmashell", "KDE Plasma"},
        {"xfce4-panel", "Xfce"},
        {"waybar", "waybar"},
        {"lxqt-panel", "LXQt"},
        {"cinnamon", "Cinnamon"},
        {"mate-panel", "MATE"},
        {"budgie-panel", "Budgie"},
        {"indicator-application-service", "the indicator panels"},
        {"ayatana-indicator-application-service", "the Ayatana indicator panels"},
    };
    for (const auto& known : kKnown)
        if (known.program == programName) return known.desktop;
    return {};
}

TitlePlacement placementForHost(std::string_view programName) {
    for (const auto& host : kLabelHosts)
        if (programName == host.program) return TitlePlacement::label;
    return TitlePlacement::icon;
}

std::optional<TitlePlacement> parsePlacement(std::string_view value) {
    if (value == "label") return TitlePlacement::label;
    if (value == "icon") return TitlePlacement::icon;
    if (value == "both") return TitlePlacement::both;
    return std::nullopt;
}

std::optional<TitlePlacement> placementFromEnvironment() {
    const char* value = std::getenv("VARNELO_TRAY_TITLE");
    if (!value || !*value) return std::nullopt;
    auto placement = parsePlacement(value);
    if (!placement) {
        static bool said = false;
        if (!said) {
            said = true;
            logLine("tray: VARNELO_TRAY_TITLE must be label, icon or both; ignored");
        }
    }
    return placement;
}

std::string programNameOfProcess(pid_t pid) {
    if (pid <= 0) return {};
    const std::string dir = "/proc/" + std::to_string(pid);
    std::string cmdline = readSmallFile(dir + "/cmdline");
    const auto end = cmdline.find('\0');
    if (end != std::string::npos) cmdline.resize(end);
    if (!cmdline.empty()) {
        // "name: some status" is how some programs retitle themselves.
        std::string name = baseName(cmdline.substr(0, cmdline.find(' ')));
        if (!name.empty()) return name;
    }
    std::string comm = readSmallFile(dir + "/comm");
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
    return comm;
}

}  // namespace varnelo::platform::tray
