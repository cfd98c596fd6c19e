// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/panel_client.h"

#include <gtest/gtest.h>

namespace varnelo::test {

const LayoutNode* LayoutNode::find(const std::string& label) const {
    // Property values are stored as printed GVariant text, so a string carries its quotes:
    // find("Quit") compares against "'Quit'".
    if (properties.count("label") && properties.at("label") == "'" + label + "'") return this;
    // Depth first, so a match inside an earlier child wins over a later sibling. The pointer leads
    // into this tree and dies with it.
    for (const auto& child : children) {
        if (const LayoutNode* found = child.find(label)) return found;
    }
    return nullptr;
}

LayoutNode parseLayout(GVariant* node) {
    LayoutNode parsed;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    // The "@" formats hand out new references to both containers, dropped at the end once the
    // loops are through with them.
    g_variant_get(node, "(i@a{sv}@av)", &parsed.id, &properties, &children);
    GVariantIter iter;
    g_variant_iter_init(&iter, properties);
    const char* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        gchar* text = g_variant_print(value, FALSE);
        parsed.properties[key] = text;
        g_free(text);
        g_variant_unref(value);
    }
    g_variant_iter_init(&iter, children);
    GVariant* child = nullptr;
    while (g_variant_iter_next(&iter, "v", &child)) {
        parsed.children.push_back(parseLayout(child));
        g_variant_unref(child);
    }
    g_variant_unref(properties);
    g_variant_unref(children);
    return parsed;
}

std::string variantText(GVariant* value) {
    if (!value) return "<none>";
    gchar* text = g_variant_print(value, FALSE);
    std::string result = text;
    g_free(text);
    g_variant_unref(value);
    return result;
}

LayoutNode menuLayout(BusClient& client, const std::string& busName, const std::string& menuPath) {
    std::string error;
    // Parent 0 is the menu's root, depth -1 asks for all levels below it, and the empty name list
    // asks for all properties.
    GVariant* reply =
        client.call(busName, menuPath, "com.canonical.dbusmenu", "GetLayout",
                    g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), &error);
    EXPECT_NE(reply, nullptr) << error;
    if (!reply) return {};
    guint revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    LayoutNode parsed = parseLayout(root);
    g_variant_unref(root);
    g_variant_unref(reply);
    return parsed;
}

GVariant* clickMenuEntry(BusClient& client, const std::string& busName, const std::string& menuPath,
                         int id, std::string* errorText) {
    return client.call(busName, menuPath, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                       errorText);
}

SignalLog::SignalLog(BusClient& client, const std::string& sender, const char* interface,
                     const char* path)
    : connection_(client.connection()) {
    // The null member and argument filters let through every signal name. The callback gets the
    // address of `signals`, which stays put since the class can't be copied or moved.
    subscription_ = g_dbus_connection_signal_subscribe(
        connection_, sender.c_str(), interface, nullptr, path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
           GVariant* parameters, gpointer data) {
            gchar* text = g_variant_print(parameters, FALSE);
            static_cast<std::vector<std::string>*>(data)->push_back(std::string(signal) + " " +
                                                                    text);
            g_free(text);
        },
        &signals, nullptr);
    // The bus handles one connection's messages in order, so an answer to this later call shows
    // that the earlier match request was dealt with.
    client.nameHasOwner(sender);  // the match rule is in place once this returns
}

SignalLog::~SignalLog() {
    g_dbus_connection_signal_unsubscribe(connection_, subscription_);
}

FakeWatcher::FakeWatcher(BusClient& client) : client_(client) {
    static const char* xml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' "
        "direction='in'/></method>"
        "</interface></node>";
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
            const char* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            static_cast<FakeWatcher*>(self)->registered.emplace_back(service);
            g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    registration_ =
        g_dbus_connection_register_object(client_.connection(), "/StatusNotifierWatcher",
                                          info_->interfaces[0], &vtable, this, nullptr, nullptr);
}

FakeWatcher::~FakeWatcher() {
    g_dbus_connection_unregister_object(client_.connection(), registration_);
    g_dbus_node_info_unref(info_);
}

// Flag 4 asks the bus not to queue the request if another connection owns the name. nameCall
// checks that a reply came, not the result code in it.
void FakeWatcher::appear() {
    nameCall("RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u));
}

void FakeWatcher::vanish() {
    nameCall("ReleaseName", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"));
}

void FakeWatcher::nameCall(const char* method, GVariant* parameters) {
    GVariant* reply = client_.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", method, parameters);
    ASSERT_NE(reply, nullptr);
    g_variant_unref(reply);
}

}  // namespace varnelo::test
