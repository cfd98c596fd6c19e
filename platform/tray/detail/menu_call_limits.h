// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Bounds on what one call to a menu may ask of this program. libdbusmenu-glib
// answers every call on the main thread, as large as it is asked: a layout
// nested deeper than a D-Bus message may be makes the bus daemon drop the
// connection that sent it, and a call naming an id 200 000 times holds the
// main thread for seconds. A filter on the connection that serves the menus
// looks at each call before the library sees it: it gives a layout at most
// kMaxLayoutLevels levels at a time (deeper submenus come when the panel
// opens them, as they do for any panel that asks level by level), and
// answers an error to a call that lists more than the bounds below.

#include <gio/gio.h>

#include <cstddef>

namespace varnelo::platform::tray::detail {

// Levels of a layout below the node asked for. A node's properties and
// children take three levels of message nesting each, and D-Bus allows 64.
inline constexpr int kMaxLayoutLevels = 16;
// Ids in one GetGroupProperties, EventGroup or AboutToShowGroup call.
inline constexpr std::size_t kMaxIdsPerCall = 1024;
// Property names in one GetLayout or GetGroupProperties call.
inline constexpr std::size_t kMaxPropertyNamesPerCall = 64;
// The D-Bus error a call past a bound gets.
inline constexpr const char* kLimitsExceededError = "org.freedesktop.DBus.Error.LimitsExceeded";

// Puts the filter on `connection`; answers its id for
// g_dbus_connection_remove_filter.
// Thread: any (the filter itself runs on GDBus's worker thread).
guint limitMenuCalls(GDBusConnection* connection);

}  // namespace varnelo::platform::tray::detail
