// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/notify/desktop_notification.h"

#include <gio/gio.h>

#include <memory>
#include <utility>

namespace varnelo::platform {
namespace {

struct NotifyRequest {
    DesktopNotice notice;
    std::function<void(std::uint32_t)> done;

    void finish(std::uint32_t id) {
        if (done) done(id);
    }
};

void onNotified(GObject* connection, GAsyncResult* result, gpointer data) {
    std::unique_ptr<NotifyRequest> request(static_cast<NotifyRequest*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error);
    guint32 id = 0;
    if (reply) {
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
    }
    if (error) g_error_free(error);
    request->finish(id);
}

void onSessionBus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<NotifyRequest> request(static_cast<NotifyRequest*>(data));
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus) {
        g_error_free(error);
        request->finish(0);
        return;
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // Lets the notification server show the launcher's name and icon.
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("varnelo"));
    GVariant* parameters = g_variant_new("(susssasa{sv}i)", "Varnelo", request->notice.replaces,
                                         "varnelo", request->notice.summary.c_str(),
                                         request->notice.body.c_str(), &actions, &hints, -1);
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify", parameters,
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &onNotified,
                           request.release());
    g_object_unref(bus);
}

}  // namespace

void showDesktopNotice(DesktopNotice notice, std::function<void(std::uint32_t id)> done) {
    auto* request = new NotifyRequest{std::move(notice), std::move(done)};
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, &onSessionBus, request);
}

}  // namespace varnelo::platform
