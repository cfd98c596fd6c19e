// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The two D-Bus interfaces served under a status item's name, as one
// checked-in text: the item itself (org.kde.StatusNotifierItem) and the
// relay of its menu (com.canonical.dbusmenu, the methods libdbusmenu-glib
// answers).
//
// Thread: any (parsed once, then only read).

#include <gio/gio.h>

namespace varnelo::platform::tray::detail {

inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
inline constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

GDBusInterfaceInfo* itemInterfaceInfo();
GDBusInterfaceInfo* menuInterfaceInfo();

}  // namespace varnelo::platform::tray::detail
