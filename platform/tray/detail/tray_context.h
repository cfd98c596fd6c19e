// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// State shared by every object of one DbusTray: the session bus (asked for
// once, lazily) and the icon index (built once, lazily).
//
// Thread: main thread only.

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/tray/dbus_tray.h"
#include "platform/tray/icon_theme.h"

namespace varnelo::platform::tray::detail {

// Owns one GObject reference.
template <typename T>
struct GObjectUnref {
    void operator()(T* object) const {
        if (object) g_object_unref(object);
    }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

class DbusStatusItem;

class TrayContext {
  public:
    explicit TrayContext(DbusTrayOptions options) : options_(std::move(options)) {}
    ~TrayContext();
    TrayContext(const TrayContext&) = delete;
    TrayContext& operator=(const TrayContext&) = delete;

    const DbusTrayOptions& options() const { return options_; }

    // The shared session connection (libdbusmenu-glib serves on it), or
    // null without a session bus; the first failure is logged, once. When
    // the connection is lost, every enrolled item is taken off the bus at
    // once (so that nothing holds the dead connection any more) and told to
    // come back; the next call connects anew.
    GDBusConnection* sharedBus();

    // Status items on this context's bus, told when the bus is lost.
    void enroll(DbusStatusItem* item) { items_.insert(item); }
    void leave(DbusStatusItem* item) { items_.erase(item); }

    // Says once, for the whole process, that status items cannot be shown.
    static void reportNoBus(const std::string& why);

    const IconTheme& icons();

    // The <n> of the next status item's bus name; unique in the process.
    static int nextItemNumber();

  private:
    static void onBusClosed(GDBusConnection* connection, gboolean remotePeerVanished, GError* error,
                            gpointer self);
    void forgetBus();

    DbusTrayOptions options_;
    bool askedForBus_ = false;
    GObjectPtr<GDBusConnection> bus_;
    gulong closedHandler_ = 0;
    guint callLimits_ = 0;
    std::set<DbusStatusItem*> items_;
    std::optional<IconTheme> icons_;
};

}  // namespace varnelo::platform::tray::detail
