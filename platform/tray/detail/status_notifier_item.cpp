// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/tray/detail/status_notifier_item.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/core/log.h"
#include "platform/core/main_queue.h"
#include "platform/notify/desktop_notification.h"
#include "platform/tray/dbus_tray.h"
#include "platform/tray/detail/sni_interfaces.h"
#include "platform/tray/panel_style.h"

namespace varnelo::platform::tray::detail {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

const char* placementWords(TitlePlacement placement) {
    switch (placement) {
        case TitlePlacement::label:
            return "in the label beside the icon";
        case TitlePlacement::icon:
            return "drawn as the icon";
        case TitlePlacement::both:
            return "in the label and drawn as the icon";
    }
    return "";
}

}  // namespace

// The D-Bus surface as data: what each property reads and what each method
// does.
struct StatusItemTables {
    // Each read makes a new variant from what the item holds at that moment, so a panel gets the
    // newest published value even if it asks without a signal.
    struct Property {
        const char* name;
        GVariant* (*read)(const DbusStatusItem&);
    };
    // An entry must finish the invocation exactly once, or the caller waits until its own timeout.
    struct Method {
        const char* name;
        void (*call)(DbusStatusItem&, GVariant* parameters, GDBusMethodInvocation*);
    };

    // The program's name as the tooltip's title, so that it never shows an
    // empty box; the visualizer under it while there is one.
    static GVariant* toolTip(const DbusStatusItem& item) {
        return g_variant_new(
            "(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
            item.context_->options().title.c_str(), item.publisher_.toolTipText().c_str());
    }

    static constexpr Property properties[] = {
        {"Category",
         [](const DbusStatusItem&) { return g_variant_new_string("ApplicationStatus"); }},
        {"Id",
         [](const DbusStatusItem& i) {
             return g_variant_new_string(i.context_->options().id.c_str());
         }},
        // The item's name; what changes is the label, the icon and the
        // tooltip.
        {"Title",
         [](const DbusStatusItem& i) {
             return g_variant_new_string(i.context_->options().title.c_str());
         }},
        {"Status", [](const DbusStatusItem&) { return g_variant_new_string("Active"); }},
        {"IconName",
         [](const DbusStatusItem& i) { return g_variant_new_string(i.iconName_.c_str()); }},
        {"IconThemePath",
         [](const DbusStatusItem& i) { return g_variant_new_string(i.iconThemePath_.c_str()); }},
        {"IconPixmap", [](const DbusStatusItem& i) { return i.iconPixmapVariant(); }},
        {"ToolTip", &toolTip},
        {"ItemIsMenu", [](const DbusStatusItem&) { return g_variant_new_boolean(TRUE); }},
        {"Menu",
         [](const DbusStatusItem&) { return g_variant_new_object_path(DbusTray::menuObjectPath); }},
        {"XAyatanaLabel",
         [](const DbusStatusItem& i) {
             return g_variant_new_string(i.publisher_.label().c_str());
         }},
        {"XAyatanaLabelGuide",
         [](const DbusStatusItem& i) {
             return g_variant_new_string(i.publisher_.labelGuide().c_str());
         }},
        // What a screen reader says for the icon, bars or not. GNOME's
        // AppIndicator extension reads it after every NewIcon and, were it
        // missing, would log an error with its stack each time.
        {"IconAccessibleDesc",
         [](const DbusStatusItem& i) {
             return g_variant_new_string(i.context_->options().title.c_str());
         }},
    };

    // The item is its menu (ItemIsMenu): a click or a scroll on the button
    // has nothing else to do. Answering as an item without the method
    // would, rather than as if something had been done, is what lets a
    // panel fall back to opening the menu: KDE Plasma calls Activate on a
    // left click and shows the menu only when that call fails, and GNOME's
    // AppIndicator extension takes this error (and no other) as "does not
    // activate", quietly, without waiting out a double click from then on.
    static void decline(DbusStatusItem&, GVariant*, GDBusMethodInvocation* invocation) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownMethod",
            "this item has no action of its own; its menu is all it offers");
    }

    static constexpr Method methods[] = {
        {"Activate", &decline},
        {"SecondaryActivate", &decline},
        {"ContextMenu", &decline},
        {"Scroll", &decline},
    };

    static void onItemCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer self) {
        for (const auto& entry : methods) {
            if (std::string_view(entry.name) == method) {
                entry.call(*static_cast<DbusStatusItem*>(self), parameters, invocation);
                return;
            }
        }
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                              "no method %s", method);
    }

    // Every property, as a GetAll answers.
    static GVariant* all(const DbusStatusItem& item) {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
        for (const auto& entry : properties)
            g_variant_builder_add(&builder, "{sv}", entry.name, entry.read(item));
        return g_variant_builder_end(&builder);
    }

    static GVariant* onItemProperty(GDBusConnection*, const gchar* sender, const gchar*,
                                    const gchar*, const gchar* name, GError** error,
                                    gpointer self) {
        auto& item = *static_cast<DbusStatusItem*>(self);
        item.reads_.met(sender);
        for (const auto& entry : properties) {
            if (std::string_view(entry.name) == name) return entry.read(item);
        }
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return nullptr;
    }

    // Hosts forget their items when they restart, so register every time
    // a watcher appears; a new watcher may be a different panel, so ask
    // again which one it is.
    static void onWatcherAppeared(GDBusConnection* connection, const gchar*, const gchar* owner,
                                  gpointer self) {
        auto* item = static_cast<DbusStatusItem*>(self);
        const std::string& busName = *item->busName_;
        item->reads_.forgetPeers();
        g_dbus_connection_call(connection, kWatcherName, kWatcherPath, kWatcherName,
                               "RegisterStatusNotifierItem", g_variant_new("(s)", busName.c_str()),
                               nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
                               &StatusItemTables::onRegistered, g_strdup(busName.c_str()));
        item->watcherHere();
        item->probe_.lookUpHost(owner);
    }

    // Also called at once when no watcher is there to begin with.
    static void onWatcherVanished(GDBusConnection*, const gchar*, gpointer self) {
        static_cast<DbusStatusItem*>(self)->watcherGone();
    }

    static void onRegistered(GObject* connection, GAsyncResult* result, gpointer busName) {
        GError* error = nullptr;
        GVariant* reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error);
        if (reply) {
            g_variant_unref(reply);
        } else {
            logLine(std::string("tray: the status notifier watcher refused ") +
                    static_cast<char*>(busName) + ": " + error->message);
            g_error_free(error);
        }
        g_free(busName);
    }
};

DbusStatusItem::DbusStatusItem(std::shared_ptr<TrayContext> context)
    : context_(std::move(context)),
      number_(TrayContext::nextItemNumber()),
      emptyRoot_(dbusmenu_menuitem_new()),
      reads_(kItemPath, kItemInterface),
      override_(placementFromEnvironment()),
      publisher_(MainQueue::shared(), *this, override_.value_or(TitlePlacement::icon)),
      probe_([this] { hostChanged(); }) {
    foreground_ = panelForeground(probe_.panelIsDark());
    context_->enroll(this);
    publish();
}

void DbusStatusItem::publish() {
    GDBusConnection* shared = context_->sharedBus();
    if (!shared) return;

    // A connection of our own: a bus connection serves one object per
    // path, and every item must answer at "/StatusNotifierItem".
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusConnection* connection =
        address
            ? g_dbus_connection_new_for_address_sync(
                  address,
                  static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, &error)
            : nullptr;
    g_free(address);
    if (!connection) {
        TrayContext::reportNoBus(error->message);
        g_error_free(error);
        return;
    }
    connection_.reset(connection);
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    reads_.set(StatusItemTables::all(*this));
    reads_.serve(connection);

    const std::string menuPath =
        std::string(DbusTray::menuObjectPath) + "/" + std::to_string(number_);
    menuServer_.reset(dbusmenu_server_new(menuPath.c_str()));
    dbusmenu_server_set_root(menuServer_.get(), menu_ ? menu_->ownNode() : emptyRoot_.get());

    static const GDBusInterfaceVTable itemVTable = {
        &StatusItemTables::onItemCall, &StatusItemTables::onItemProperty, nullptr, {}};
    itemRegistration_ = g_dbus_connection_register_object(
        connection, kItemPath, itemInterfaceInfo(), &itemVTable, this, nullptr, &error);
    if (itemRegistration_ == 0 ||
        !relay_.start(connection, g_dbus_connection_get_unique_name(shared), menuPath, &error)) {
        logLine(std::string("tray: could not export the status item: ") + error->message);
        g_error_free(error);
        return;
    }

    std::string name =
        "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(number_);
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name.c_str(), 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    guint32 answer = 0;
    if (reply) {
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
    }
    if (answer != 1 /* DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER */) {
        logLine("tray: could not own the bus name " + name +
                (error ? std::string(": ") + error->message : ""));
        if (error) g_error_free(error);
        return;
    }
    busName_ = name;
    closedHandler_ = g_signal_connect(connection, "closed",
                                      G_CALLBACK(&DbusStatusItem::onConnectionClosed), this);
    if (wasLost_) {
        wasLost_ = false;
        logLine("tray: the status item is back on the session bus as " + name);
    }
    probe_.start(connection);
    watcherWatch_ = g_bus_watch_name_on_connection(
        connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        &StatusItemTables::onWatcherAppeared, &StatusItemTables::onWatcherVanished, this, nullptr);
}

DbusStatusItem::~DbusStatusItem() {
    context_->leave(this);
    if (comeBack_ != 0) g_source_remove(comeBack_);
    leaveBus();
    if (menu_) menu_->detach(this);
}

void DbusStatusItem::leaveBus() {
    if (watcherWatch_ != 0) g_bus_unwatch_name(watcherWatch_);
    watcherWatch_ = 0;
    if (noHostTimer_ != 0) g_source_remove(noHostTimer_);
    noHostTimer_ = 0;
    probe_.stop();
    relay_.stop();
    if (menuServer_)
        g_object_set(menuServer_.get(), DBUSMENU_SERVER_PROP_ROOT_NODE, nullptr, nullptr);
    menuServer_.reset();
    if (GDBusConnection* connection = connection_.get()) {
        if (closedHandler_ != 0) g_signal_handler_disconnect(connection, closedHandler_);
        if (itemRegistration_ != 0)
            g_dbus_connection_unregister_object(connection, itemRegistration_);
        // Closing gives the name back; watchers see the owner go and drop
        // the item from the panel.
        if (!g_dbus_connection_is_closed(connection))
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
    }
    reads_.stop();
    closedHandler_ = 0;
    itemRegistration_ = 0;
    connection_.reset();
    busName_.reset();
}

void DbusStatusItem::comeBackSoon() {
    wasLost_ = true;
    // The shared and the private connection may be lost together, and both paths end here; one
    // timer serves both.
    if (comeBack_ == 0) comeBack_ = g_timeout_add(100, &DbusStatusItem::retryPublish, this);
}

gboolean DbusStatusItem::retryPublish(gpointer self) {
    auto* item = static_cast<DbusStatusItem*>(self);
    item->comeBack_ = 0;
    // A failed publish can leave a connection or a menu server behind, so each try starts by
    // clearing the last one.
    item->leaveBus();
    item->publish();
    // No bus yet (it is restarting, say): look again in a while.
    if (!item->busName_) item->comeBack_ = g_timeout_add(2000, &DbusStatusItem::retryPublish, item);
    return G_SOURCE_REMOVE;
}

void DbusStatusItem::onConnectionClosed(GDBusConnection*, gboolean, GError* error, gpointer self) {
    auto* item = static_cast<DbusStatusItem*>(self);
    logLine("tray: the status item lost its bus connection (" +
            std::string(error ? error->message : "closed") + "); it comes back as soon as it can");
    // Teardown waits for the timer, so the connection is not released inside its own signal.
    item->comeBackSoon();
}

void DbusStatusItem::watcherHere() {
    if (noHostTimer_ != 0) g_source_remove(noHostTimer_);
    noHostTimer_ = 0;
}

void DbusStatusItem::watcherGone() {
    if (noHostTimer_ != 0) return;
    const auto grace = context_->options().noHostGrace.count();
    noHostTimer_ = g_timeout_add(static_cast<guint>(grace > 0 ? grace : 0),
                                 &DbusStatusItem::onNoHostForLong, this);
}

// Without a tray host the item, and with it the only way to the menu and to
// Quit, is nowhere to be seen: the user is told once what the desktop lacks.
gboolean DbusStatusItem::onNoHostForLong(gpointer self) {
    auto* item = static_cast<DbusStatusItem*>(self);
    item->noHostTimer_ = 0;
    static bool told = false;
    if (told) return G_SOURCE_REMOVE;
    told = true;
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    const NoHostNotice notice = noHostNotice(desktop ? desktop : "");
    logLine("tray: no tray host on this desktop: no panel shows status items (nothing owns " +
            std::string(kWatcherName) + "). " + notice.body);
    showDesktopNotice({notice.summary, notice.body});
    return G_SOURCE_REMOVE;
}

void DbusStatusItem::setMenu(std::shared_ptr<Menu> menu) {
    auto dbusMenu = std::dynamic_pointer_cast<DbusMenu>(menu);
    if (menu && !dbusMenu) {
        logLine("tray: a menu from another tray backend was ignored");
        return;
    }
    if (dbusMenu == menu_) return;
    // The new menu is claimed before the old one is let go, so a refusal leaves the current menu
    // in place. With no container its items stay under its own node, which becomes the served
    // root.
    if (dbusMenu && !dbusMenu->attach(this, nullptr)) return;
    if (menu_) menu_->detach(this);
    menu_ = std::move(dbusMenu);
    if (menuServer_)
        dbusmenu_server_set_root(menuServer_.get(), menu_ ? menu_->ownNode() : emptyRoot_.get());
}

void DbusStatusItem::setImage(std::optional<SymbolImage> image) {
    image_ = std::move(image);
    std::string name;
    std::optional<IconLocation> found;
    if (image_) {
        const IconTheme& icons = context_->icons();
        // A template image follows the panel's colours: that is what the
        // "-symbolic" variants of a theme are drawn for.
        if (image_->isTemplate) {
            found = icons.find(image_->name + "-symbolic");
            if (found) name = image_->name + "-symbolic";
        }
        if (!found) {
            found = icons.find(image_->name);
            if (found) name = image_->name;
        }
    }
    namedIconIsSymbolic_ = name.size() > 9 && name.compare(name.size() - 9, 9, "-symbolic") == 0;
    namedIconFile_ = std::move(found);
    namedIconName_ = std::move(name);
    iconThemePath_ = namedIconFile_ ? namedIconFile_->baseDir.string() : std::string();
    drawNamedIcon();
    refreshIcon();
}

// The same pictures as pixels, for panels that cannot find the name (some
// ignore IconThemePath). A symbolic icon takes the panel's foreground, as
// the panel would have drawn it.
void DbusStatusItem::drawNamedIcon() {
    std::vector<Pixmap> pixmaps;
    if (namedIconFile_) {
        const std::optional<Rgb> recolour =
            namedIconIsSymbolic_ ? std::optional<Rgb>(foreground_) : std::nullopt;
        if (auto drawn = renderIconFile(namedIconFile_->file, kPixmapSizes, recolour))
            pixmaps = std::move(*drawn);
    }
    namedIconPixmaps_ = std::move(pixmaps);
}

void DbusStatusItem::setTitle(std::optional<std::string> title) {
    title_ = title;
    publisher_.setTitle(std::move(title));
}

void DbusStatusItem::labelChanged() {
    told_.label = true;
}

void DbusStatusItem::iconChanged() {
    if (updateIcon()) told_.icon = true;
}

// The tooltip shows the title too; the publisher announces it at most once
// in each slot of a coarser grid, since the panel's tray host fetches all of
// the item's properties for each signal, icons included.
void DbusStatusItem::toolTipChanged() {
    told_.toolTip = true;
}

void DbusStatusItem::shown() {
    announce(std::exchange(told_, Changes{}));
}

// Every signal makes the panel read the properties at once, so they are
// answered from the new state before the first signal goes out.
void DbusStatusItem::announce(Changes changes) {
    if (!busName_) return;
    reads_.set(StatusItemTables::all(*this));
    if (changes.toolTip) emitSignal("NewToolTip", nullptr);
    if (changes.label)
        emitSignal("XAyatanaNewLabel", g_variant_new("(ss)", publisher_.label().c_str(),
                                                     publisher_.labelGuide().c_str()));
    if (changes.icon) emitSignal("NewIcon", nullptr);
}

// What the icon shows: the title drawn, where the publisher says so; the
// named icon otherwise.
bool DbusStatusItem::updateIcon() {
    const bool drawTitle = publisher_.iconShowsTitle();
    std::string name = drawTitle ? std::string() : namedIconName_;
    const std::vector<Pixmap>* pixmaps = &namedIconPixmaps_;
    if (drawTitle) {
        const std::string& shown = publisher_.title();
        if (drawnTitlePixmaps_.empty() || drawnTitle_ != shown ||
            !(drawnForeground_ == foreground_)) {
            std::vector<Pixmap> drawn;
            for (int size : kPixmapSizes) drawn.push_back(drawTitleIcon(shown, size, foreground_));
            drawnTitle_ = shown;
            drawnForeground_ = foreground_;
            drawnTitlePixmaps_ = std::move(drawn);
        }
        pixmaps = &drawnTitlePixmaps_;
    }
    if (name == iconName_ && *pixmaps == iconPixmaps_) return false;
    iconName_ = std::move(name);
    iconPixmaps_ = *pixmaps;
    return true;
}

// The panel is told only when the icon changed; the reads follow the
// theme's folder either way.
void DbusStatusItem::refreshIcon() {
    announce({.icon = updateIcon()});
}

void DbusStatusItem::hostChanged() {
    const TitlePlacement placement = override_.value_or(probe_.placement());
    const bool dark = probe_.panelIsDark();
    const Rgb foreground = panelForeground(dark);
    const std::string& program = probe_.hostProgram();
    const std::string_view desktop = hostDesktopName(program);
    const std::string host = program.empty()   ? std::string("a program that cannot be told")
                             : desktop.empty() ? program
                                               : std::string(desktop) + " (" + program + ")";
    std::string said = "tray: the panel is " + host + "; the title shows " +
                       placementWords(placement) + (override_ ? " (VARNELO_TRAY_TITLE)" : "") +
                       ", for a " + (dark ? "dark" : "light") + " panel";
    if (said != hostSaid_) {
        logLine(said);
        hostSaid_ = std::move(said);
    }
    // One announcement of the icon for both changes: a moved title tells
    // the label and the icon itself.
    const bool recoloured = !(foreground == foreground_);
    if (recoloured) {
        foreground_ = foreground;
        drawNamedIcon();
    }
    const bool moved = placement != publisher_.placement();
    publisher_.setPlacement(placement);
    if (recoloured && !moved) refreshIcon();
}

GVariant* DbusStatusItem::iconPixmapVariant() const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    for (const Pixmap& p : iconPixmaps_) {
        // The fixed array copies the bytes, so the reply does not depend on iconPixmaps_ staying
        // unchanged while GDBus sends it. Without pixmaps the builder ends as an empty array,
        // which its given type allows.
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(),
                                                    p.argb.size(), sizeof(std::uint8_t));
        g_variant_builder_add(&builder, "(ii@ay)", p.width, p.height, bytes);
    }
    return g_variant_builder_end(&builder);
}

void DbusStatusItem::emitSignal(const char* name, GVariant* parameters) {
    if (!busName_) {
        // Parameters arrive floating; taking the reference and dropping it frees them, as the emit
        // call that would have consumed them is not reached.
        if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
        return;
    }
    g_dbus_connection_emit_signal(connection_.get(), nullptr, kItemPath, kItemInterface, name,
                                  parameters, nullptr);
}

}  // namespace varnelo::platform::tray::detail
