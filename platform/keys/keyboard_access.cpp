/*
 * Turns the outcome of the key source choice into advice for the user, logs it, then tries to show
 * it as a desktop notification. Showing it takes two asynchronous steps, getting the session bus
 * and calling Notify, so the text and the caller's callback travel between them in one
 * heap-allocated request. Whichever step ends the chain reports the outcome and frees that
 * request. The id from the last successful reply is kept for the next notice.
 */
#include "platform/keys/keyboard_access.h"

#include <gio/gio.h>

#include <memory>
#include <string_view>
#include <utility>

#include "platform/core/log.h"

namespace varnelo::platform {
namespace {

bool isSet(const char* value) {
    return value && *value;
}

constexpr std::string_view kJoinInputGroup =
    "Add yourself to the input group with: sudo usermod -aG input $USER - then log out and "
    "log in again.";

// The id the notification server gave the last notice: asking again
// replaces it instead of piling up copies. Main thread only.
guint32 lastNoticeId = 0;

// Has one owner at a time: each GLib callback takes the raw pointer into a unique_ptr, and only a
// step that starts another call releases it again.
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
        // Reached only on success, so a failed call keeps the earlier id.
        g_variant_get(reply, "(u)", &lastNoticeId);
        g_variant_unref(reply);
    }
    if (error) g_error_free(error);
    // The reply is already unreferenced here; only its pointer is compared with null, never read.
    request->finish(reply != nullptr);
}

void onSessionBus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<NotifyRequest> request(static_cast<NotifyRequest*>(data));
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    // GLib sets the error whenever it returns no bus, so it can be freed without a check.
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
    // An id of 0, the initial value, asks for a new notice; the final -1 leaves the expiry time to
    // the server. Building the tuple copies the strings and consumes both builders, so neither
    // needs clearing.
    GVariant* parameters = g_variant_new("(susssasa{sv}i)", "Varnelo", lastNoticeId, "varnelo",
                                         request->notice.summary.c_str(),
                                         request->notice.body.c_str(), &actions, &hints, -1);
    // Declaring the reply type makes GLib turn any other reply into an error, which lets
    // onNotified unpack it unchecked. The call takes over the floating parameters, and the request
    // now belongs to onNotified.
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify", parameters,
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &onNotified,
                           request.release());
    // The pending call holds its own reference to the connection.
    g_object_unref(bus);
}

}  // namespace

KeyboardAccessNotice keyboardAccessNotice(std::optional<KeySource> source,
                                          const KeySourceProbes& probes) {
    if (source == KeySource::Evdev) {
        return {"Varnelo has keyboard access",
                "Varnelo reads the keyboard devices and hears typing in every application. "
                "Nothing more is needed."};
    }
    if (source == KeySource::X11) {
        return {"Varnelo has keyboard access",
                "Varnelo hears typing through this X11 session. Nothing more is needed."};
    }
    std::string why;
    const char* forcedValue = probes.env("VARNELO_KEY_SOURCE");
    std::string_view forced = isSet(forcedValue) ? forcedValue : "";
    // Forced values come before the session checks because chooseKeySource never falls back from
    // them. An unknown value, say "foo", matches neither and gets the session's text, just as the
    // automatic rules apply to it.
    if (forced == "x11") {
        why =
            "VARNELO_KEY_SOURCE=x11 is set, but there is no X display with XInput2. Unset it "
            "to let Varnelo read the keyboard devices instead. ";
    } else if (forced == "evdev") {
        why =
            "VARNELO_KEY_SOURCE=evdev is set, so Varnelo reads the keyboard devices, which "
            "takes membership of the input group. ";
    } else if (isSet(probes.env("WAYLAND_DISPLAY"))) {
        why =
            "On Wayland, Varnelo hears typing in every application by reading the keyboard "
            "devices, which takes membership of the input group. ";
    } else if (isSet(probes.env("DISPLAY"))) {
        why =
            "The X display cannot be used (no connection, or no XInput2), so Varnelo has to "
            "read the keyboard devices, which takes membership of the input group. ";
    } else {
        why =
            "Without an X11 session, Varnelo hears typing by reading the keyboard devices, "
            "which takes membership of the input group. ";
    }
    return {"Varnelo needs keyboard access", why + std::string(kJoinInputGroup)};
}

void requestKeyboardAccess(std::function<void(bool shown)> done) {
    KeySourceProbes probes = systemKeySourceProbes();
    showKeyboardAccessNotice(keyboardAccessNotice(chooseKeySource(probes), probes),
                             std::move(done));
}

void showKeyboardAccessNotice(KeyboardAccessNotice notice, std::function<void(bool shown)> done) {
    // Must come before the next line, which moves the notice's strings away.
    logLine(notice.summary + ": " + notice.body);
    auto* request = new NotifyRequest{std::move(notice), std::move(done)};
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, &onSessionBus, request);
}

}  // namespace varnelo::platform
