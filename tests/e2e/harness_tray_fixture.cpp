// SPDX-License-Identifier: GPL-3.0-or-later
// A small tray item for the desktop harness's own tests: it registers with
// the panel's watcher as an application would, draws a plain icon, exports a
// menu with a checkmark, a submenu of radio entries, a separator and a quit
// entry with a shortcut, and counts key presses with the real X11 key
// monitor, showing the count as its title and label. Each chosen entry is
// printed on stdout as "activated <label>"; "Quit fixture" ends it with 0.

#include <gio/gio.h>
#include <glib-unix.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/keys/x11_key_monitor.h"

namespace {

// Registration sends just the bus name, so hosts look for the item at this conventional path.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Used both for the Menu property and for the menu server; if the two differed, hosts would look
// for the menu where nothing is exported.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr int kIconSize = 24;

// The contract for the callbacks below: getProperty must return a value of the type declared here
// for each property, and callMethod can answer with an empty reply because no method has an out
// argument.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg type="s"/></signal>
    <signal name="XAyatanaNewLabel"><arg type="s"/><arg type="s"/></signal>
  </interface>
</node>)xml";

// State shared by the D-Bus, menu and key callbacks, which receive it as a raw pointer or
// reference. It lives on main's stack, so it must stay in place until the loop has ended and the
// key monitor has stopped.
struct Fixture {
    GMainLoop* loop = nullptr;
    GDBusConnection* bus = nullptr;
    // Must be set before the watcher is watched, because registerWithWatcher sends it.
    std::string busName;
    unsigned keyCount = 0;
    // The radio entries in menu order, filled by buildMenu and walked by onActivated to move the
    // mark.
    std::vector<DbusmenuMenuitem*> soundChoices;
};

// Built from keyCount on demand, so the title and the tooltip cannot disagree with the count.
std::string title(const Fixture& fixture) {
    return "keys " + std::to_string(fixture.keyCount);
}

// An orange disc on transparency, ARGB32 in network byte order.
GVariant* iconPixmap() {
    std::vector<guint8> pixels;
    pixels.reserve(kIconSize * kIconSize * 4);
    // For 24 pixels the centre is 11.5, between two pixels, which keeps the disc symmetric.
    const double centre = (kIconSize - 1) / 2.0;
    for (int y = 0; y < kIconSize; ++y) {
        for (int x = 0; x < kIconSize; ++x) {
            const double dx = x - centre;
            const double dy = y - centre;
            // Radius 10: in row 11, dy is -0.5, so x = 2 gives 90.25 + 0.25 = 90.5 and is inside,
            // while x = 1 gives 110.5 and is outside.
            const bool inside = dx * dx + dy * dy <= 10.0 * 10.0;
            // Bytes go in the order alpha, red, green, blue. Outside the disc only the alpha
            // changes.
            pixels.insert(pixels.end(), {static_cast<guint8>(inside ? 255 : 0), 240, 120, 20});
        }
    }
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    // The array holds one icon size. g_variant_new_fixed_array copies the 2304 bytes, so the
    // vector may go away on return; the @ in the format accepts that ready-made value as it is.
    g_variant_builder_add_value(
        &builder, g_variant_new("(ii@ay)", kIconSize, kIconSize,
                                g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixels.data(),
                                                          pixels.size(), 1)));
    return g_variant_builder_end(&builder);
}

// GDBus takes over the returned value. A null return must come with error set, which is why the
// fall-through for unknown names fills it in before returning.
GVariant* getProperty(GDBusConnection*, const char*, const char*, const char*, const char* name,
                      GError** error, gpointer data) {
    const auto* fixture = static_cast<const Fixture*>(data);
    const std::string property = name;
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id") return g_variant_new_string("varnelo-e2e-fixture");
    if (property == "Title") return g_variant_new_string(title(*fixture).c_str());
    if (property == "Status") return g_variant_new_string("Active");
    if (property == "IconName") return g_variant_new_string("");
    if (property == "IconPixmap") return iconPixmap();
    if (property == "IconThemePath") return g_variant_new_string("");
    // Tells hosts that the item has just a menu, so a click should open it instead of calling
    // Activate.
    if (property == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (property == "Menu") return g_variant_new_object_path(kMenuPath);
    // A null builder for the a(iiay) part stands for an empty array, so the tooltip has no icon of
    // its own.
    if (property == "ToolTip")
        return g_variant_new("(sa(iiay)ss)", "", nullptr, title(*fixture).c_str(), "");
    if (property == "XAyatanaLabel")
        return g_variant_new_string(std::to_string(fixture->keyCount).c_str());
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
}

// Completes each call with an empty reply so that the caller does not wait for a timeout. Choices
// reach the fixture through the menu server, not through these methods.
void callMethod(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                GDBusMethodInvocation* invocation, gpointer) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// The null destination broadcasts the signal to whoever listens. Null parameters mean a signal
// without arguments, and a freshly built variant is consumed by the call.
void emit(Fixture& fixture, const char* signal, GVariant* parameters) {
    g_dbus_connection_emit_signal(fixture.bus, nullptr, kItemPath, "org.kde.StatusNotifierItem",
                                  signal, parameters, nullptr);
}

void onKeyPress(Fixture& fixture) {
    // The count goes up before the signals: NewTitle carries no value, so hosts answer it by
    // reading Title again through getProperty and must find the new number.
    ++fixture.keyCount;
    emit(fixture, "NewTitle", nullptr);
    // This signal carries the label itself. The second string is a guide from which a panel can
    // reserve width, here enough for four digits.
    emit(fixture, "XAyatanaNewLabel",
         g_variant_new("(ss)", std::to_string(fixture.keyCount).c_str(), "0000"));
}

void registerWithWatcher(GDBusConnection* bus, const char*, const char*, gpointer data) {
    auto* fixture = static_cast<Fixture*>(data);
    // Hosts forget their items when they restart, so this runs every time
    // the watcher appears.
    g_dbus_connection_call(bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                           "RegisterStatusNotifierItem",
                           g_variant_new("(s)", fixture->busName.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

// The label also identifies the entry: onActivated compares it to decide what to do, so a renamed
// entry needs the same change there.
DbusmenuMenuitem* entry(const char* label) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, label);
    return item;
}

// Handles both plain and radio entries. The line is printed before the entry takes effect, so
// "Quit fixture" is reported before the loop ends.
void onActivated(DbusmenuMenuitem* item, guint, gpointer data) {
    auto* fixture = static_cast<Fixture*>(data);
    // The string needs a non-null label, which holds because the connected items all come from
    // entry.
    const std::string label = dbusmenu_menuitem_property_get(item, DBUSMENU_MENUITEM_PROP_LABEL);
    std::printf("activated %s\n", label.c_str());
    // Output to a pipe is buffered in blocks, so without the flush a waiting reader would not see
    // the line until much later.
    std::fflush(stdout);
    if (label == "Quit fixture") {
        g_main_loop_quit(fixture->loop);
    } else if (label == "Count keys") {
        const int state =
            dbusmenu_menuitem_property_get_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE);
        dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                           state == 1 ? 0 : 1);
    } else {
        // Reached for any connected entry not named above, which are the sound choices. Writing 1
        // to the chosen one and 0 to the rest keeps exactly one marked, even when the marked one
        // is chosen again. A new kind of entry needs its own branch before this.
        for (DbusmenuMenuitem* choice : fixture->soundChoices) {
            dbusmenu_menuitem_property_set_int(choice, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                               choice == item ? 1 : 0);
        }
    }
}

// Call once per fixture, since it appends to soundChoices. The caller owns the returned root and
// releases it after the loop.
DbusmenuMenuitem* buildMenu(Fixture& fixture) {
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();

    DbusmenuMenuitem* count = entry("Count keys");
    dbusmenu_menuitem_property_set(count, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                   DBUSMENU_MENUITEM_TOGGLE_CHECK);
    dbusmenu_menuitem_property_set_int(count, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE, 1);
    dbusmenu_menuitem_child_append(root, count);

    DbusmenuMenuitem* sound = entry("Sound");
    // Marks the entry as the parent of a submenu, so that hosts show its children as one.
    dbusmenu_menuitem_property_set(sound, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                   DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
    for (const char* label : {"Sine", "No music"}) {
        DbusmenuMenuitem* choice = entry(label);
        dbusmenu_menuitem_property_set(choice, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                       DBUSMENU_MENUITEM_TOGGLE_RADIO);
        // The choice is stored after this test, so the list is empty only for the first label:
        // "Sine" starts with 1 and "No music" with 0.
        dbusmenu_menuitem_property_set_int(choice, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                           fixture.soundChoices.empty() ? 1 : 0);
        dbusmenu_menuitem_child_append(sound, choice);
        fixture.soundChoices.push_back(choice);
    }
    dbusmenu_menuitem_child_append(root, sound);

    DbusmenuMenuitem* separator = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(separator, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    dbusmenu_menuitem_child_append(root, separator);

    DbusmenuMenuitem* quit = entry("Quit fixture");
    // A shortcut is a list of key combinations, each a list of strings, hence aas. This one holds
    // the single combination Control and q; the -1 below means that the array ends at its null.
    GVariantBuilder keys;
    g_variant_builder_init(&keys, G_VARIANT_TYPE("aas"));
    const char* combination[] = {"Control", "q", nullptr};
    g_variant_builder_add_value(&keys, g_variant_new_strv(combination, -1));
    dbusmenu_menuitem_property_set_variant(quit, DBUSMENU_MENUITEM_PROP_SHORTCUT,
                                           g_variant_builder_end(&keys));
    dbusmenu_menuitem_child_append(root, quit);

    // The submenu parent and the separator get no handler, so opening "Sound" prints nothing.
    for (DbusmenuMenuitem* item : {count, quit}) {
        g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                         reinterpret_cast<GCallback>(onActivated), &fixture);
    }
    for (DbusmenuMenuitem* item : fixture.soundChoices) {
        g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                         reinterpret_cast<GCallback>(onActivated), &fixture);
    }
    return root;
}

// GLib runs this from the main loop and not inside the signal handler, so ordinary GLib calls are
// allowed. One signal is enough, so the source removes itself.
gboolean quitLoop(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
    Fixture fixture;
    fixture.loop = g_main_loop_new(nullptr, FALSE);
    // Installed before "ready" is printed, so a signal sent right after that line still leads
    // through the cleanup to exit status 0. One that arrives before the loop runs is handled once
    // it does.
    g_unix_signal_add(SIGTERM, quitLoop, fixture.loop);
    g_unix_signal_add(SIGINT, quitLoop, fixture.loop);

    GError* error = nullptr;
    fixture.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (fixture.bus == nullptr) {
        std::fprintf(stderr, "fixture: no session bus: %s\n", error->message);
        g_error_free(error);
        return 1;
    }

    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    // There is no setter because the properties are all read-only.
    const GDBusInterfaceVTable vtable = {callMethod, getProperty, nullptr, {}};
    // The item and its menu are exported before the watcher hears of the bus name, so a host that
    // reacts at once finds both.
    g_dbus_connection_register_object(fixture.bus, kItemPath, node->interfaces[0], &vtable,
                                      &fixture, nullptr, nullptr);

    DbusmenuServer* server = dbusmenu_server_new(kMenuPath);
    DbusmenuMenuitem* root = buildMenu(fixture);
    dbusmenu_server_set_root(server, root);

    varnelo::platform::X11KeyMonitor keys;
    if (!keys.start([&fixture] { onKeyPress(fixture); })) {
        std::fprintf(stderr, "fixture: cannot watch key presses\n");
        return 1;
    }

    // The process id keeps the names of fixtures running side by side apart.
    fixture.busName = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    const guint owner = g_bus_own_name_on_connection(fixture.bus, fixture.busName.c_str(),
                                                     G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                                     nullptr, nullptr);
    // The callback also runs if the watcher is already present, so the start order of panel and
    // fixture does not matter.
    const guint watch =
        g_bus_watch_name_on_connection(fixture.bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       registerWithWatcher, nullptr, &fixture, nullptr);
    // Registration happens later, from within the loop, so "ready" does not yet mean that the
    // panel shows the item.
    std::printf("ready %s\n", fixture.busName.c_str());
    std::fflush(stdout);

    g_main_loop_run(fixture.loop);

    // Key callbacks use the fixture and emit on its bus, so they end before either is torn down.
    keys.stop();
    g_bus_unwatch_name(watch);
    g_bus_unown_name(owner);
    g_object_unref(root);
    g_object_unref(server);
    g_dbus_node_info_unref(node);
    // Sends what is still queued before the connection is let go.
    g_dbus_connection_flush_sync(fixture.bus, nullptr, nullptr);
    g_object_unref(fixture.bus);
    g_main_loop_unref(fixture.loop);
    return 0;
}
