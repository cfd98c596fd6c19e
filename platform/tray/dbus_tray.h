// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The tray on a Linux desktop: every status item is a StatusNotifierItem on
// the D-Bus session bus, with a bus name of its own
// ("org.kde.StatusNotifierItem-<pid>-<n>", object "/StatusNotifierItem"),
// registered with org.kde.StatusNotifierWatcher each time a watcher
// appears; its menu is a com.canonical.dbusmenu tree served by
// libdbusmenu-glib. Symbol images are freedesktop icon-theme names.
//
// Without a session bus nothing is shown: one log line says so, and every
// object keeps working in memory.
//
// Thread: main thread only (the thread that runs the default
// GMainContext); D-Bus work is dispatched there too. Real-time safe: no.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/tray/icon_theme.h"
#include "platform/tray/tray.h"

namespace varnelo::platform::tray {

namespace detail {
class TrayContext;
}

struct DbusTrayOptions {
    // The StatusNotifierItem "Id".
    std::string id = "varnelo";
    // Where icons are looked up; absent: the system's folders.
    std::optional<IconTheme::Options> iconTheme;
    // The StatusNotifierItem "Title": the program's name, which panels
    // show in lists of items. What the script calls the title goes to the
    // label, the icon and the tooltip.
    std::string title = "Varnelo";
    // How long the session may go without a tray host (a watcher) before
    // the user is told, once, that no panel can show the item: at login
    // the panel often starts after the programs it hosts.
    std::chrono::milliseconds noHostGrace{10000};
};

// What the user is told when no panel of the session shows status items,
// for the desktop that XDG_CURRENT_DESKTOP names: on GNOME, the extension
// that its shell needs.
struct NoHostNotice {
    std::string summary;
    std::string body;
};
NoHostNotice noHostNotice(std::string_view currentDesktop);

class DbusTray final : public TrayPlatform {
  public:
    explicit DbusTray(DbusTrayOptions options = {});
    ~DbusTray() override;

    DbusTray(const DbusTray&) = delete;
    DbusTray& operator=(const DbusTray&) = delete;

    std::shared_ptr<StatusItem> makeStatusItem() override;
    std::shared_ptr<Menu> makeMenu() override;
    std::shared_ptr<MenuItem> makeMenuItem() override;
    std::shared_ptr<MenuItem> makeSeparatorItem() override;
    std::optional<SymbolImage> imageWithSystemSymbolName(
        const std::optional<std::string>& name) override;

    // The bus name a status item of this backend owns; absent for other
    // items and while there is no session bus.
    static std::optional<std::string> busNameOf(const StatusItem& item);

    // The object path of every status item's menu on its bus name.
    static constexpr const char* menuObjectPath = "/MenuBar";

  private:
    std::shared_ptr<detail::TrayContext> context_;
};

}  // namespace varnelo::platform::tray
