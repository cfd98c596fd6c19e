// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/tray/detail/host_probe.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/tray/panel_style.h"

namespace varnelo::platform::tray::detail {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColourScheme = "color-scheme";

bool cancelled(const GError* error) {
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

}  // namespace

std::optional<std::uint32_t> colourSchemeIn(GVariant* value) {
    if (value == nullptr) return std::nullopt;
    GVariant* inner = g_variant_ref(value);
    while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
        GVariant* unboxed = g_variant_get_variant(inner);
        g_variant_unref(inner);
        inner = unboxed;
    }
    std::optional<std::uint32_t> scheme;
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) scheme = g_variant_get_uint32(inner);
    g_variant_unref(inner);
    return scheme;
}

HostProbe::HostProbe(std::function<void()> changed)
    : changed_(std::move(changed)), themeFilesDark_(sessionThemeIsDark()) {}

HostProbe::~HostProbe() {
    stop();
}

void HostProbe::start(GDBusConnection* connection) {
    stop();
    connection_ = connection;
    // Changes first, so that none falls between the answer and the match.
    settingChanged_ = g_dbus_connection_signal_subscribe(
        connection, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath, kAppearance,
        G_DBUS_SIGNAL_FLAGS_NONE, &HostProbe::onSettingChanged, this, nullptr);
    schemeLookup_.reset(g_cancellable_new());
    // Read, not ReadOne: the portal of Debian 12 (1.16) has only Read.
    g_dbus_connection_call(connection, kPortalName, kPortalPath, kSettingsInterface, "Read",
                           g_variant_new("(ss)", kAppearance, kColourScheme), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, schemeLookup_.get(),
                           &HostProbe::onColourScheme, this);
}

void HostProbe::stop() {
    if (hostLookup_) g_cancellable_cancel(hostLookup_.get());
    if (schemeLookup_) g_cancellable_cancel(schemeLookup_.get());
    hostLookup_.reset();
    schemeLookup_.reset();
    if (connection_ != nullptr && settingChanged_ != 0)
        g_dbus_connection_signal_unsubscribe(connection_, settingChanged_);
    settingChanged_ = 0;
    connection_ = nullptr;
}

void HostProbe::lookUpHost(const char* owner) {
    if (connection_ == nullptr) return;
    if (hostLookup_) g_cancellable_cancel(hostLookup_.get());
    hostLookup_.reset(g_cancellable_new());
    g_dbus_connection_call(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", owner), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, hostLookup_.get(), &HostProbe::onHostProcess, this);
}

bool HostProbe::panelIsDark() const {
    const char* gtkTheme = std::getenv("GTK_THEME");
    return tray::panelIsDark({.hostProgram = hostProgram_,
                              .gtkTheme = gtkTheme ? gtkTheme : "",
                              .colourScheme = colourScheme_,
                              .themeFilesDark = themeFilesDark_});
}

// The watcher's owner is a process; its program says which panel it is.
// The answer may come after the probe has stopped: the cancellable says so.
void HostProbe::onHostProcess(GObject* connection, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error);
    if (!reply) {
        const bool wasCancelled = cancelled(error);
        g_error_free(error);
        if (!wasCancelled) static_cast<HostProbe*>(self)->setHost({}, TitlePlacement::icon);
        return;
    }
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    std::string program = programNameOfProcess(static_cast<pid_t>(pid));
    const TitlePlacement placement = placementForHost(program);
    static_cast<HostProbe*>(self)->setHost(std::move(program), placement);
}

void HostProbe::onColourScheme(GObject* connection, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error);
    if (!reply) {
        // No portal, no such setting, or the probe has stopped.
        g_error_free(error);
        return;
    }
    GVariant* value = g_variant_get_child_value(reply, 0);
    static_cast<HostProbe*>(self)->setColourScheme(colourSchemeIn(value));
    g_variant_unref(value);
    g_variant_unref(reply);
}

void HostProbe::onSettingChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar*, GVariant* parameters, gpointer self) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
    const char* ns = nullptr;
    const char* key = nullptr;
    GVariant* value = nullptr;
    g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
    if (std::string_view(ns) == kAppearance && std::string_view(key) == kColourScheme)
        static_cast<HostProbe*>(self)->setColourScheme(colourSchemeIn(value));
    g_variant_unref(value);
}

void HostProbe::setHost(std::string program, TitlePlacement placement) {
    if (program == hostProgram_ && placement == placement_) return;
    hostProgram_ = std::move(program);
    placement_ = placement;
    changed_();
}

void HostProbe::setColourScheme(std::optional<std::uint32_t> scheme) {
    if (scheme == colourScheme_) return;
    colourScheme_ = scheme;
    changed_();
}

}  // namespace varnelo::platform::tray::detail
