#include "platform/tray/detail/status_notifier_item.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "platform/core/log.h"
#include "platform/tray/dbus_tray.h"
#include "platform/tray/panel_style.h"
#include "platform/tray/publish_grid.h"

namespace varnelo::platform::tray::detail {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// Both interfaces this program serves under an item's name: the item
// itself and the relay of its menu (the methods libdbusmenu-glib answers).
constexpr const char* kIntrospectionXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <property name="XAyatanaLabelGuide" type="s" access="read"/>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
    <signal name="XAyatanaNewLabel">
      <arg name="label" type="s"/>
      <arg name="guide" type="s"/>
    </signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>
)XML";

GDBusNodeInfo* introspection() {
    static GDBusNodeInfo* info = [] {
        GError* error = nullptr;
        GDBusNodeInfo* parsed = g_dbus_node_info_new_for_xml(kIntrospectionXml, &error);
        // The text is ours and fixed: failing to parse it is a build fault.
        if (!parsed) g_error("tray: bad introspection XML: %s", error->message);
        return parsed;
    }();
    return info;
}

std::string orEmpty(const std::optional<std::string>& s) {
    return s.value_or(std::string());
}

}  // namespace

// The D-Bus surface as data: what each property reads and what each method
// does.
struct StatusItemTables {
    struct Property {
        const char* name;
        GVariant* (*read)(const DbusStatusItem&);
    };
    struct Method {
        const char* name;
        void (*call)(DbusStatusItem&, GVariant* parameters, GDBusMethodInvocation*);
    };

    static GVariant* toolTip(const DbusStatusItem& item) {
        return g_variant_new("(s@a(iiay)ss)", "",
                             g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                             item.shownTitle_.c_str(), "");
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
             return g_variant_new_string(placesLabel(i.placement()) ? i.shownTitle_.c_str() : "");
         }},
        {"XAyatanaLabelGuide", [](const DbusStatusItem&) { return g_variant_new_string(""); }},
    };

    // The item is its menu (ItemIsMenu): a click or a scroll on the button
    // has nothing else to do. Saying so, rather than answering as if
    // something had been done, is what lets a panel fall back to opening
    // the menu: KDE Plasma calls Activate on a left click and shows the
    // menu only when that call fails.
    static void decline(DbusStatusItem&, GVariant*, GDBusMethodInvocation* invocation) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.NotSupported",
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

    static GVariant* onItemProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* name, GError** error, gpointer self) {
        for (const auto& entry : properties) {
            if (std::string_view(entry.name) == name)
                return entry.read(*static_cast<DbusStatusItem*>(self));
        }
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return nullptr;
    }

    // The menu relay: a call to "/MenuBar" under the item's name goes on,
    // unchanged, to where libdbusmenu-glib serves the menu; the answer
    // (or the error) comes back the same way. The library exports the menu
    // a moment after it is made (it asks for the bus asynchronously), so
    // until a first call has gone through, a failed call is tried again
    // shortly rather than failing a panel that asked early.
    struct Relay {
        GDBusMethodInvocation* invocation;
        std::string destination;
        std::string path;
        std::shared_ptr<bool> served;
        int triesLeft = 200;  // 10 ms apart
    };

    static void onMenuCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
        auto* item = static_cast<DbusStatusItem*>(self);
        send(new Relay{invocation, item->sharedBusName_, item->sharedMenuPath_, item->menuServed_});
    }

    static void send(Relay* relay) {
        GDBusMethodInvocation* invocation = relay->invocation;
        g_dbus_connection_call(
            g_dbus_method_invocation_get_connection(invocation), relay->destination.c_str(),
            relay->path.c_str(), g_dbus_method_invocation_get_interface_name(invocation),
            g_dbus_method_invocation_get_method_name(invocation),
            g_dbus_method_invocation_get_parameters(invocation), nullptr,
            G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &StatusItemTables::onMenuReply, relay);
    }

    static void onMenuReply(GObject* connection, GAsyncResult* result, gpointer data) {
        auto* relay = static_cast<Relay*>(data);
        GDBusMethodInvocation* invocation = relay->invocation;
        GError* error = nullptr;
        GVariant* reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error);
        if (reply) {
            *relay->served = true;
            delete relay;
            g_dbus_method_invocation_return_value(invocation, reply);
            g_variant_unref(reply);
            return;
        }
        if (!*relay->served && --relay->triesLeft > 0) {
            g_error_free(error);
            g_timeout_add(
                10,
                [](gpointer r) -> gboolean {
                    send(static_cast<Relay*>(r));
                    return G_SOURCE_REMOVE;
                },
                relay);
            return;
        }
        delete relay;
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

    static void onMenuSignal(GDBusConnection* connection, const gchar*, const gchar*,
                             const gchar* interface, const gchar* signal, GVariant* parameters,
                             gpointer) {
        g_dbus_connection_emit_signal(connection, nullptr, DbusTray::menuObjectPath, interface,
                                      signal, parameters, nullptr);
    }

    // Hosts forget their items when they restart, so register every time
    // a watcher appears; a new watcher may be a different panel, so ask
    // again which one it is.
    static void onWatcherAppeared(GDBusConnection* connection, const gchar*, const gchar* owner,
                                  gpointer self) {
        auto* item = static_cast<DbusStatusItem*>(self);
        const std::string& busName = *item->busName_;
        g_dbus_connection_call(connection, kWatcherName, kWatcherPath, kWatcherName,
                               "RegisterStatusNotifierItem", g_variant_new("(s)", busName.c_str()),
                               nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
                               &StatusItemTables::onRegistered, g_strdup(busName.c_str()));
        item->lookUpHost(owner);
    }

    // The watcher's owner is a process; its program says which panel it
    // is. The answer may come after the item is gone: the lookup's
    // cancellable says so.
    static void onHostProcess(GObject* connection, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        GVariant* reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error);
        if (!reply) {
            const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            g_error_free(error);
            if (!cancelled)
                static_cast<DbusStatusItem*>(self)->setHostPlacement(TitlePlacement::icon);
            return;
        }
        guint32 pid = 0;
        g_variant_get(reply, "(u)", &pid);
        g_variant_unref(reply);
        const std::string program = programNameOfProcess(static_cast<pid_t>(pid));
        static_cast<DbusStatusItem*>(self)->setHostPlacement(placementForHost(program));
    }

    // The desktop's light or dark preference, from its settings portal:
    // 1 is dark, 2 light, 0 no preference (the theme files decide).
    static void onColourScheme(GObject* connection, GAsyncResult* result, gpointer self) {
        GVariant* reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, nullptr);
        if (!reply) return;  // no portal, or the item is gone (cancelled)
        GVariant* boxed = nullptr;
        g_variant_get(reply, "(v)", &boxed);
        // Older portals box the value twice.
        while (boxed && g_variant_is_of_type(boxed, G_VARIANT_TYPE_VARIANT)) {
            GVariant* inner = g_variant_get_variant(boxed);
            g_variant_unref(boxed);
            boxed = inner;
        }
        if (boxed && g_variant_is_of_type(boxed, G_VARIANT_TYPE_UINT32)) {
            const guint32 scheme = g_variant_get_uint32(boxed);
            if (scheme == 1 || scheme == 2)
                static_cast<DbusStatusItem*>(self)->setForeground(panelForeground(scheme == 1));
        }
        if (boxed) g_variant_unref(boxed);
        g_variant_unref(reply);
    }

    static gboolean onPublishPoint(gpointer self) {
        auto* item = static_cast<DbusStatusItem*>(self);
        item->publishSource_ = 0;
        item->publishTitle();
        return G_SOURCE_REMOVE;
    }

    static gboolean onToolTipSlot(gpointer self) {
        auto* item = static_cast<DbusStatusItem*>(self);
        item->toolTipSource_ = 0;
        item->announceToolTip();
        return G_SOURCE_REMOVE;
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
      foreground_(panelForeground(sessionThemeIsDark())),
      override_(placementFromEnvironment()) {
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

    sharedBusName_ = g_dbus_connection_get_unique_name(shared);
    sharedMenuPath_ = std::string(DbusTray::menuObjectPath) + "/" + std::to_string(number_);
    menuServer_.reset(dbusmenu_server_new(sharedMenuPath_.c_str()));
    dbusmenu_server_set_root(menuServer_.get(), menu_ ? menu_->ownNode() : emptyRoot_.get());
    *menuServed_ = false;

    static const GDBusInterfaceVTable itemVTable = {
        &StatusItemTables::onItemCall, &StatusItemTables::onItemProperty, nullptr, {}};
    // No property getter: property reads reach the relay as method calls
    // of org.freedesktop.DBus.Properties and go on like the rest.
    static const GDBusInterfaceVTable menuVTable = {
        &StatusItemTables::onMenuCall, nullptr, nullptr, {}};
    itemRegistration_ = g_dbus_connection_register_object(
        connection, kItemPath, g_dbus_node_info_lookup_interface(introspection(), kItemInterface),
        &itemVTable, this, nullptr, &error);
    if (itemRegistration_ != 0) {
        menuRelayRegistration_ = g_dbus_connection_register_object(
            connection, DbusTray::menuObjectPath,
            g_dbus_node_info_lookup_interface(introspection(), kMenuInterface), &menuVTable, this,
            nullptr, &error);
    }
    if (menuRelayRegistration_ == 0) {
        logLine(std::string("tray: could not export the status item: ") + error->message);
        g_error_free(error);
        return;
    }
    menuSignalRelay_ = g_dbus_connection_signal_subscribe(
        connection, sharedBusName_.c_str(), kMenuInterface, nullptr, sharedMenuPath_.c_str(),
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &StatusItemTables::onMenuSignal, nullptr, nullptr);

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
    readColourScheme();
    watcherWatch_ = g_bus_watch_name_on_connection(
        connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        &StatusItemTables::onWatcherAppeared, nullptr, this, nullptr);
}

DbusStatusItem::~DbusStatusItem() {
    context_->leave(this);
    if (comeBack_ != 0) g_source_remove(comeBack_);
    if (publishSource_ != 0) g_source_remove(publishSource_);
    if (toolTipSource_ != 0) g_source_remove(toolTipSource_);
    if (hostLookup_) g_cancellable_cancel(hostLookup_.get());
    if (colourSchemeLookup_) g_cancellable_cancel(colourSchemeLookup_.get());
    leaveBus();
    if (menu_) menu_->detach(this);
}

void DbusStatusItem::leaveBus() {
    if (watcherWatch_ != 0) g_bus_unwatch_name(watcherWatch_);
    watcherWatch_ = 0;
    if (menuServer_)
        g_object_set(menuServer_.get(), DBUSMENU_SERVER_PROP_ROOT_NODE, nullptr, nullptr);
    menuServer_.reset();
    if (GDBusConnection* connection = connection_.get()) {
        if (closedHandler_ != 0) g_signal_handler_disconnect(connection, closedHandler_);
        if (menuSignalRelay_ != 0)
            g_dbus_connection_signal_unsubscribe(connection, menuSignalRelay_);
        if (menuRelayRegistration_ != 0)
            g_dbus_connection_unregister_object(connection, menuRelayRegistration_);
        if (itemRegistration_ != 0)
            g_dbus_connection_unregister_object(connection, itemRegistration_);
        // Closing gives the name back; watchers see the owner go and drop
        // the item from the panel.
        if (!g_dbus_connection_is_closed(connection))
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
    }
    closedHandler_ = 0;
    menuSignalRelay_ = 0;
    menuRelayRegistration_ = 0;
    itemRegistration_ = 0;
    connection_.reset();
    busName_.reset();
}

void DbusStatusItem::comeBackSoon() {
    wasLost_ = true;
    if (comeBack_ == 0) comeBack_ = g_timeout_add(100, &DbusStatusItem::retryPublish, this);
}

gboolean DbusStatusItem::retryPublish(gpointer self) {
    auto* item = static_cast<DbusStatusItem*>(self);
    item->comeBack_ = 0;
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
    item->comeBackSoon();
}

void DbusStatusItem::setMenu(std::shared_ptr<Menu> menu) {
    auto dbusMenu = std::dynamic_pointer_cast<DbusMenu>(menu);
    if (menu && !dbusMenu) {
        logLine("tray: a menu from another tray backend was ignored");
        return;
    }
    if (dbusMenu == menu_) return;
    if (dbusMenu && !dbusMenu->attach(this, nullptr)) return;
    if (menu_) menu_->detach(this);
    menu_ = std::move(dbusMenu);
    if (menuServer_)
        dbusmenu_server_set_root(menuServer_.get(), menu_ ? menu_->ownNode() : emptyRoot_.get());
}

void DbusStatusItem::setImage(std::optional<SymbolImage> image) {
    image_ = std::move(image);
    std::string name;
    std::string themePath;
    std::optional<IconLocation> found;
    bool symbolic = false;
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
        if (found) themePath = found->baseDir.string();
        symbolic = name.size() > 9 && name.compare(name.size() - 9, 9, "-symbolic") == 0;
    }
    // The same pictures as pixels, for panels that cannot find the name
    // (some ignore IconThemePath). A symbolic icon takes the panel's
    // foreground, as the panel would have drawn it.
    std::vector<Pixmap> pixmaps;
    if (found) {
        const std::optional<Rgb> recolour =
            symbolic ? std::optional<Rgb>(foreground_) : std::nullopt;
        if (auto drawn = renderIconFile(found->file, kPixmapSizes, recolour))
            pixmaps = std::move(*drawn);
    }
    namedIconName_ = std::move(name);
    namedIconPixmaps_ = std::move(pixmaps);
    iconThemePath_ = std::move(themePath);
    refreshIcon();
}

void DbusStatusItem::setTitle(std::optional<std::string> title) {
    title_ = std::move(title);
    schedulePublication();
}

void DbusStatusItem::schedulePublication() {
    if (publishSource_ != 0 || orEmpty(title_) == shownTitle_) return;
    // An absolute grid point, not a delay after the change: the moment of
    // publication then says nothing about the moment of the change.
    GSource* source = g_timeout_source_new(G_MAXUINT);
    g_source_set_ready_time(source, nextPublishPoint(g_get_monotonic_time()));
    g_source_set_callback(source, &StatusItemTables::onPublishPoint, this, nullptr);
    publishSource_ = g_source_attach(source, nullptr);
    g_source_unref(source);
}

void DbusStatusItem::publishTitle() {
    std::string title = orEmpty(title_);
    if (title == shownTitle_) return;
    shownTitle_ = std::move(title);
    const TitlePlacement where = placement();
    announceToolTip();
    if (placesLabel(where))
        emitSignal("XAyatanaNewLabel", g_variant_new("(ss)", shownTitle_.c_str(), ""));
    if (placesIcon(where)) refreshIcon();
}

// The tooltip shows the title too, but is only looked at now and then: the
// panel's tray host fetches all of the item's properties for each signal,
// icons at every size included, so a NewToolTip beside every new icon or
// label doubled what typing cost the panel and the bus. It is announced at
// most once in each slot of a coarser grid, the first change at once and
// the last one at the latest at the next slot; hosts that fetch everything
// for the icon or the label read the newest tooltip with them anyway.
void DbusStatusItem::announceToolTip() {
    if (toolTipSource_ != 0 || shownTitle_ == announcedToolTip_) return;
    const std::int64_t now = g_get_monotonic_time();
    const std::int64_t slot = nextPublishPoint(now, kToolTipGridMicros);
    if (slot != toolTipSlot_) {
        toolTipSlot_ = slot;
        announcedToolTip_ = shownTitle_;
        emitSignal("NewToolTip", nullptr);
        return;
    }
    GSource* source = g_timeout_source_new(G_MAXUINT);
    g_source_set_ready_time(source, slot);
    g_source_set_callback(source, &StatusItemTables::onToolTipSlot, this, nullptr);
    toolTipSource_ = g_source_attach(source, nullptr);
    g_source_unref(source);
}

// What the icon shows: the title drawn, where the placement asks for it
// and the title shows something; the named icon otherwise. The panel is
// told only when that changes.
void DbusStatusItem::refreshIcon() {
    const bool drawTitle = placesIcon(placement()) && !isBlankTitle(shownTitle_);
    std::string name = drawTitle ? std::string() : namedIconName_;
    const std::vector<Pixmap>* pixmaps = &namedIconPixmaps_;
    if (drawTitle) {
        if (drawnTitlePixmaps_.empty() || drawnTitle_ != shownTitle_ ||
            !(drawnForeground_ == foreground_)) {
            std::vector<Pixmap> drawn;
            for (int size : kPixmapSizes)
                drawn.push_back(drawTitleIcon(shownTitle_, size, foreground_));
            drawnTitle_ = shownTitle_;
            drawnForeground_ = foreground_;
            drawnTitlePixmaps_ = std::move(drawn);
        }
        pixmaps = &drawnTitlePixmaps_;
    }
    if (name == iconName_ && *pixmaps == iconPixmaps_) return;
    iconName_ = std::move(name);
    iconPixmaps_ = *pixmaps;
    emitSignal("NewIcon", nullptr);
}

void DbusStatusItem::lookUpHost(const char* watcherOwner) {
    if (hostLookup_) g_cancellable_cancel(hostLookup_.get());
    hostLookup_.reset(g_cancellable_new());
    g_dbus_connection_call(
        connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", watcherOwner), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, hostLookup_.get(), &StatusItemTables::onHostProcess, this);
}

void DbusStatusItem::setHostPlacement(TitlePlacement placement) {
    const TitlePlacement before = this->placement();
    hostPlacement_ = placement;
    const TitlePlacement now = this->placement();
    if (now == before) return;
    if (placesLabel(now) != placesLabel(before))
        emitSignal("XAyatanaNewLabel",
                   g_variant_new("(ss)", placesLabel(now) ? shownTitle_.c_str() : "", ""));
    refreshIcon();
}

// GTK_THEME is the user's explicit word and wins; otherwise the portal's
// preference, which GNOME and KDE keep, is closer to the panel than the
// theme files are.
void DbusStatusItem::readColourScheme() {
    const char* gtkTheme = std::getenv("GTK_THEME");
    if (gtkTheme && *gtkTheme) return;
    if (colourSchemeLookup_) g_cancellable_cancel(colourSchemeLookup_.get());
    colourSchemeLookup_.reset(g_cancellable_new());
    g_dbus_connection_call(connection_.get(), "org.freedesktop.portal.Desktop",
                           "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                           "ReadOne",
                           g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000,
                           colourSchemeLookup_.get(), &StatusItemTables::onColourScheme, this);
}

void DbusStatusItem::setForeground(Rgb foreground) {
    if (foreground == foreground_) return;
    foreground_ = foreground;
    setImage(image_);  // the symbolic icon again, and the title if drawn
}

GVariant* DbusStatusItem::iconPixmapVariant() const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    for (const Pixmap& p : iconPixmaps_) {
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(),
                                                    p.argb.size(), sizeof(std::uint8_t));
        g_variant_builder_add(&builder, "(ii@ay)", p.width, p.height, bytes);
    }
    return g_variant_builder_end(&builder);
}

void DbusStatusItem::emitSignal(const char* name, GVariant* parameters) {
    if (!busName_) {
        if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
        return;
    }
    g_dbus_connection_emit_signal(connection_.get(), nullptr, kItemPath, kItemInterface, name,
                                  parameters, nullptr);
}

}  // namespace varnelo::platform::tray::detail
