// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/tray/dbus_tray.h"

#include "platform/core/log.h"
#include "platform/tray/detail/dbus_menu.h"
#include "platform/tray/detail/menu_call_limits.h"
#include "platform/tray/detail/status_notifier_item.h"
#include "platform/tray/detail/tray_context.h"

namespace varnelo::platform::tray {
namespace detail {

TrayContext::~TrayContext() {
    forgetBus();
}

GDBusConnection* TrayContext::sharedBus() {
    if (!askedForBus_) {
        askedForBus_ = true;
        GError* error = nullptr;
        bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
        if (bus_ && g_dbus_connection_is_closed(bus_.get())) {
            // GLib hands out its lost connection while anyone still holds
            // it; try again later rather than serve on a dead line.
            bus_.reset();
            askedForBus_ = false;
            return nullptr;
        }
        if (bus_) {
            // The session bus going away must not end the program: the
            // tray is only its face.
            g_dbus_connection_set_exit_on_close(bus_.get(), FALSE);
            closedHandler_ =
                g_signal_connect(bus_.get(), "closed", G_CALLBACK(&TrayContext::onBusClosed), this);
            callLimits_ = limitMenuCalls(bus_.get());
        } else {
            reportNoBus(error->message);
            g_error_free(error);
            askedForBus_ = false;  // an item that comes back asks again
        }
    }
    return bus_.get();
}

void TrayContext::forgetBus() {
    if (bus_) {
        if (closedHandler_ != 0) g_signal_handler_disconnect(bus_.get(), closedHandler_);
        if (callLimits_ != 0) g_dbus_connection_remove_filter(bus_.get(), callLimits_);
    }
    closedHandler_ = 0;
    callLimits_ = 0;
    bus_.reset();
    askedForBus_ = false;
}

void TrayContext::onBusClosed(GDBusConnection*, gboolean, GError* error, gpointer self) {
    auto* context = static_cast<TrayContext*>(self);
    logLine(std::string("tray: lost the session bus connection (") +
            (error ? error->message : "closed") +
            "); the status item comes back as soon as the bus is there again");
    // The items let go of the dead connection first (their menu servers
    // hold it), so that asking for the bus again gives a new one.
    std::set<DbusStatusItem*> items = context->items_;
    for (DbusStatusItem* item : items) item->leaveBus();
    context->forgetBus();
    for (DbusStatusItem* item : items) item->comeBackSoon();
}

void TrayContext::reportNoBus(const std::string& why) {
    static bool reported = false;
    if (reported) return;
    reported = true;
    logLine("tray: no D-Bus session bus (" + why + "); the status item cannot be shown");
}

const IconTheme& TrayContext::icons() {
    if (!icons_)
        icons_.emplace(options_.iconTheme ? *options_.iconTheme : IconTheme::systemOptions());
    return *icons_;
}

int TrayContext::nextItemNumber() {
    static int next = 0;
    return ++next;
}

}  // namespace detail

NoHostNotice noHostNotice(std::string_view currentDesktop) {
    const std::string_view ending = " Varnelo plays meanwhile; to end it, run: pkill -x varnelo";
    // A colon-separated list ("ubuntu:GNOME"); GNOME's is the shell that
    // needs the extension.
    bool gnome = false;
    for (std::size_t start = 0; start <= currentDesktop.size();) {
        const auto colon = currentDesktop.find(':', start);
        const auto name = currentDesktop.substr(
            start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        if (name == "GNOME") gnome = true;
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (gnome) {
        return {"Varnelo is running without its icon",
                "GNOME Shell shows status icons only with the AppIndicator extension, so "
                "Varnelo's menu cannot be reached. Install it (on Debian and Ubuntu: sudo apt "
                "install gnome-shell-extension-appindicator), turn on \"AppIndicator and "
                "KStatusNotifierItem Support\" in the Extensions app, then log out and in "
                "again." +
                    std::string(ending)};
    }
    return {"Varnelo is running without its icon",
            "No panel of this desktop shows status icons (a StatusNotifierItem host), so "
            "Varnelo's menu cannot be reached. Add a system tray to your panel and the icon "
            "appears in it." +
                std::string(ending)};
}

DbusTray::DbusTray(DbusTrayOptions options)
    : context_(std::make_shared<detail::TrayContext>(std::move(options))) {}

DbusTray::~DbusTray() = default;

std::shared_ptr<StatusItem> DbusTray::makeStatusItem() {
    return std::make_shared<detail::DbusStatusItem>(context_);
}

std::shared_ptr<Menu> DbusTray::makeMenu() {
    return std::make_shared<detail::DbusMenu>();
}

std::shared_ptr<MenuItem> DbusTray::makeMenuItem() {
    return std::make_shared<detail::DbusMenuItem>(context_, false);
}

std::shared_ptr<MenuItem> DbusTray::makeSeparatorItem() {
    return std::make_shared<detail::DbusMenuItem>(context_, true);
}

std::optional<SymbolImage> DbusTray::imageWithSystemSymbolName(
    const std::optional<std::string>& name) {
    if (!name || !context_->icons().provides(*name)) return std::nullopt;
    return SymbolImage{*name, false};
}

std::optional<std::string> DbusTray::busNameOf(const StatusItem& item) {
    if (auto* dbusItem = dynamic_cast<const detail::DbusStatusItem*>(&item))
        return dbusItem->busName();
    return std::nullopt;
}

}  // namespace varnelo::platform::tray
