// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What a status item learns of the panel that hosts it: which program
// serves the StatusNotifierWatcher (and so where the title goes, see
// title_placement.h) and whether its panel is dark (see panel_style.h),
// with the desktop's light or dark preference read from its settings
// portal and followed as the user changes it.
//
// Thread: main thread only.

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/tray/detail/tray_context.h"
#include "platform/tray/title_placement.h"

namespace varnelo::platform::tray::detail {

class HostProbe {
  public:
    // `changed` runs when placement() or panelIsDark() may have changed.
    explicit HostProbe(std::function<void()> changed);
    ~HostProbe();
    HostProbe(const HostProbe&) = delete;
    HostProbe& operator=(const HostProbe&) = delete;

    // Asks `connection` for the desktop's preference and follows its
    // changes, until stop().
    void start(GDBusConnection* connection);
    void stop();

    // A watcher appeared, owned by the unique name `owner`: asks which
    // program that is.
    void lookUpHost(const char* owner);

    // The host's program, "" until it is known or when it cannot be told.
    const std::string& hostProgram() const { return hostProgram_; }
    // Where the host wants the title: the icon until the host is known.
    TitlePlacement placement() const { return placement_; }
    bool panelIsDark() const;

  private:
    static void onHostProcess(GObject* connection, GAsyncResult* result, gpointer self);
    static void onColourScheme(GObject* connection, GAsyncResult* result, gpointer self);
    static void onSettingChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar*, GVariant* parameters, gpointer self);
    void setHost(std::string program, TitlePlacement placement);
    void setColourScheme(std::optional<std::uint32_t> scheme);

    std::function<void()> changed_;
    GDBusConnection* connection_ = nullptr;  // not owned
    guint settingChanged_ = 0;
    GObjectPtr<GCancellable> hostLookup_;
    GObjectPtr<GCancellable> schemeLookup_;
    std::string hostProgram_;
    TitlePlacement placement_ = TitlePlacement::icon;
    std::optional<std::uint32_t> colourScheme_;
    bool themeFilesDark_;
};

// The desktop's colour scheme in a settings portal's answer or signal: the
// value, however many variants box it (Read, of xdg-desktop-portal before
// 1.17, boxes it twice); absent when it is no colour scheme.
std::optional<std::uint32_t> colourSchemeIn(GVariant* value);

}  // namespace varnelo::platform::tray::detail
