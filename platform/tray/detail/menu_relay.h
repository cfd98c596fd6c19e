// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A status item's menu under the item's own name. libdbusmenu-glib serves
// each menu on the shared session connection at a path of its own; panels
// look for it at "/MenuBar" under the item's name. The relay answers there,
// on the item's connection: each call goes on, unchanged, to the library's
// object, its answer (or its error) comes back the same way, and the
// library's signals are sent again from "/MenuBar".
//
// Thread: main thread only.

#include <gio/gio.h>

#include <memory>
#include <string>

namespace varnelo::platform::tray::detail {

class MenuRelay {
  public:
    MenuRelay() = default;
    ~MenuRelay() { stop(); }
    MenuRelay(const MenuRelay&) = delete;
    MenuRelay& operator=(const MenuRelay&) = delete;

    // Exports the relay on `itemConnection` for the menu that the shared
    // connection (unique name `sharedName`) serves at `menuPath`. A menu
    // just made is exported by the library a moment later; calls that come
    // before it are tried again until one has gone through. False, with
    // `error` set, when the object cannot be exported.
    bool start(GDBusConnection* itemConnection, std::string sharedName, std::string menuPath,
               GError** error);
    // Takes the relay off its connection. Calls already on their way are
    // still answered.
    void stop();

  private:
    struct Call;
    static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant*, GDBusMethodInvocation* invocation, gpointer self);
    static void send(Call* call);
    static void onReply(GObject* connection, GAsyncResult* result, gpointer data);
    static void onSignal(GDBusConnection* connection, const gchar*, const gchar*,
                         const gchar* interface, const gchar* signal, GVariant* parameters,
                         gpointer);

    GDBusConnection* connection_ = nullptr;  // not owned
    std::string sharedName_;
    std::string menuPath_;
    guint registration_ = 0;
    guint signalRelay_ = 0;
    // Whether a relayed call has reached the menu server yet.
    std::shared_ptr<bool> served_ = std::make_shared<bool>(false);
};

}  // namespace varnelo::platform::tray::detail
