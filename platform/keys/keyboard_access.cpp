#include "platform/keys/keyboard_access.h"

#include <gio/gio.h>

#include <cctype>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/log.h"

namespace varnelo::platform {
namespace {

// The id the notification server gave the last notice: asking again
// replaces it instead of piling up copies. Main thread only.
guint32 lastNoticeId = 0;

struct NotifyRequest {
    KeyboardAccessNotice notice;
    std::function<void(bool)> done;

    void finish(bool shown) {
        if (done) done(shown);
    }
};

void onNotified(GObject* connection, GAsyncResult* result, gpointer data) {
    std::unique_ptr<NotifyRequest> request(static_cast<NotifyRequest*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error);
    // No notification service is an ordinary session (a bare window manager,
    // a console): the log line has already said it all.
    if (reply) {
        g_variant_get(reply, "(u)", &lastNoticeId);
        g_variant_unref(reply);
    }
    if (error) g_error_free(error);
    request->finish(reply != nullptr);
}

void onSessionBus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<NotifyRequest> request(static_cast<NotifyRequest*>(data));
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus) {
        g_error_free(error);
        request->finish(false);
        return;
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // Lets the notification server show the launcher's name and icon.
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("varnelo"));
    GVariant* parameters = g_variant_new("(susssasa{sv}i)", "Varnelo", lastNoticeId, "varnelo",
                                         request->notice.summary.c_str(),
                                         request->notice.body.c_str(), &actions, &hints, -1);
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify", parameters,
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &onNotified,
                           request.release());
    g_object_unref(bus);
}

}  // namespace

KeyboardAccessNotice keyboardAccessNotice(const KeySource* source, const KeySourceProbes& probes,
                                          std::span<const KeySource> sources) {
    if (source) {
        return {"Varnelo has keyboard access",
                std::string(source->heard) + " Nothing more is needed."};
    }
    std::string body;
    // The sources whose access the user could give; a forced source alone
    // when it can be given access, else every source the session suits.
    std::vector<const KeySource*> ways;
    const KeySource* forced = nullptr;
    if (isSet(probes.env, "VARNELO_KEY_SOURCE")) {
        std::string_view name(probes.env("VARNELO_KEY_SOURCE"));
        for (const KeySource& candidate : sources) {
            if (candidate.name == name) forced = &candidate;
        }
    }
    if (forced) {
        body = forced->forcedButUnavailable;
        if (!forced->grant.empty()) ways.push_back(forced);
    } else if (isSet(probes.env, "WAYLAND_DISPLAY")) {
        body = "On Wayland, the display server shows Varnelo no other application's typing.";
    } else if (isSet(probes.env, "DISPLAY")) {
        body = "The X display cannot be used (no connection, or no XInput2).";
    } else {
        body = "Without an X11 session, no display server tells Varnelo about typing.";
    }
    if (ways.empty()) {
        for (const KeySource& candidate : sources) {
            if (&candidate != forced && !candidate.grant.empty() &&
                candidate.suits(probes.env, false)) {
                ways.push_back(&candidate);
            }
        }
    }
    for (std::size_t i = 0; i < ways.size(); ++i) {
        std::string grant(ways[i]->grant);
        if (i > 0) {
            // "Or let Varnelo ...": the way after another reads on from it.
            grant[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(grant[0])));
            grant.insert(0, "Or ");
        }
        body += " " + grant;
    }
    return {"Varnelo needs keyboard access", body};
}

void requestKeyboardAccess(std::function<void(bool shown)> done) {
    KeySourceProbes probes = systemKeySourceProbes();
    showKeyboardAccessNotice(keyboardAccessNotice(chooseKeySource(probes), probes),
                             std::move(done));
}

void showKeyboardAccessNotice(KeyboardAccessNotice notice, std::function<void(bool shown)> done) {
    logLine(notice.summary + ": " + notice.body);
    auto* request = new NotifyRequest{std::move(notice), std::move(done)};
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, &onSessionBus, request);
}

}  // namespace varnelo::platform
