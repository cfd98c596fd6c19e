#pragma once
// State shared by every object of one DbusTray: the session bus (asked for
// once, lazily) and the icon index (built once, lazily).
//
// Thread: main thread only.

#include <gio/gio.h>

#include <memory>
#include <optional>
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

class TrayContext {
  public:
    explicit TrayContext(DbusTrayOptions options) : options_(std::move(options)) {}

    const DbusTrayOptions& options() const { return options_; }

    // The shared session connection (libdbusmenu-glib serves on it), or
    // null without a session bus; the first failure is logged, once.
    GDBusConnection* sharedBus();

    // Says once, for the whole process, that status items cannot be shown.
    static void reportNoBus(const std::string& why);

    const IconTheme& icons();

    // The <n> of the next status item's bus name; unique in the process.
    static int nextItemNumber();

  private:
    DbusTrayOptions options_;
    bool askedForBus_ = false;
    GObjectPtr<GDBusConnection> bus_;
    std::optional<IconTheme> icons_;
};

}  // namespace varnelo::platform::tray::detail
