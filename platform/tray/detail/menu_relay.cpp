// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/tray/detail/menu_relay.h"

#include <utility>

#include "platform/tray/dbus_tray.h"
#include "platform/tray/detail/sni_interfaces.h"

namespace varnelo::platform::tray::detail {

struct MenuRelay::Call {
    GDBusMethodInvocation* invocation;
    std::string destination;
    std::string path;
    std::shared_ptr<bool> served;
    int triesLeft = 200;  // 10 ms apart
};

bool MenuRelay::start(GDBusConnection* itemConnection, std::string sharedName, std::string menuPath,
                      GError** error) {
    stop();
    // No property getter: property reads reach the relay as method calls
    // of org.freedesktop.DBus.Properties and go on like the rest.
    static const GDBusInterfaceVTable vtable = {&MenuRelay::onCall, nullptr, nullptr, {}};
    registration_ =
        g_dbus_connection_register_object(itemConnection, DbusTray::menuObjectPath,
                                          menuInterfaceInfo(), &vtable, this, nullptr, error);
    if (registration_ == 0) return false;
    connection_ = itemConnection;
    sharedName_ = std::move(sharedName);
    menuPath_ = std::move(menuPath);
    *served_ = false;
    signalRelay_ = g_dbus_connection_signal_subscribe(
        itemConnection, sharedName_.c_str(), kMenuInterface, nullptr, menuPath_.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &MenuRelay::onSignal, nullptr, nullptr);
    return true;
}

void MenuRelay::stop() {
    if (connection_ == nullptr) return;
    if (signalRelay_ != 0) g_dbus_connection_signal_unsubscribe(connection_, signalRelay_);
    if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
    signalRelay_ = 0;
    registration_ = 0;
    connection_ = nullptr;
}

void MenuRelay::onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
    auto* relay = static_cast<MenuRelay*>(self);
    send(new Call{invocation, relay->sharedName_, relay->menuPath_, relay->served_});
}

void MenuRelay::send(Call* call) {
    GDBusMethodInvocation* invocation = call->invocation;
    g_dbus_connection_call(g_dbus_method_invocation_get_connection(invocation),
                           call->destination.c_str(), call->path.c_str(),
                           g_dbus_method_invocation_get_interface_name(invocation),
                           g_dbus_method_invocation_get_method_name(invocation),
                           g_dbus_method_invocation_get_parameters(invocation), nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &MenuRelay::onReply, call);
}

void MenuRelay::onReply(GObject* connection, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<Call*>(data);
    GDBusMethodInvocation* invocation = call->invocation;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error);
    if (reply) {
        *call->served = true;
        delete call;
        g_dbus_method_invocation_return_value(invocation, reply);
        g_variant_unref(reply);
        return;
    }
    if (!*call->served && --call->triesLeft > 0) {
        g_error_free(error);
        g_timeout_add(
            10,
            [](gpointer c) -> gboolean {
                send(static_cast<Call*>(c));
                return G_SOURCE_REMOVE;
            },
            call);
        return;
    }
    delete call;
    if (g_dbus_error_is_remote_error(error)) {
        gchar* name = g_dbus_error_get_remote_error(error);
        g_dbus_error_strip_remote_error(error);
        g_dbus_method_invocation_return_dbus_error(invocation, name, error->message);
        g_free(name);
    } else {
        g_dbus_method_invocation_return_gerror(invocation, error);
    }
    g_error_free(error);
}

void MenuRelay::onSignal(GDBusConnection* connection, const gchar*, const gchar*,
                         const gchar* interface, const gchar* signal, GVariant* parameters,
                         gpointer) {
    g_dbus_connection_emit_signal(connection, nullptr, DbusTray::menuObjectPath, interface, signal,
                                  parameters, nullptr);
}

}  // namespace varnelo::platform::tray::detail
