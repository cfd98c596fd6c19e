// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/tray/detail/menu_call_limits.h"

#include <atomic>
#include <cstring>
#include <string>

#include "platform/core/log.h"

namespace varnelo::platform::tray::detail {
namespace {

constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

bool is(const char* a, const char* b) {
    return a != nullptr && std::strcmp(a, b) == 0;
}

std::size_t childCount(GVariant* body, std::size_t index) {
    GVariant* child = g_variant_get_child_value(body, index);
    std::size_t n = g_variant_n_children(child);
    g_variant_unref(child);
    return n;
}

std::string tooMany(const char* method, std::size_t count, const char* what, std::size_t most) {
    return std::string(method) + " with " + std::to_string(count) + " " + what +
           " is refused: one call may name at most " + std::to_string(most);
}

// Why the call must not reach the menu server; empty when it may.
std::string refusal(const char* method, GVariant* body) {
    // The type is checked before a child is read, since childCount needs a container at that
    // index. A call with other argument types gets no refusal and goes on to the library.
    if (is(method, "GetLayout") && g_variant_is_of_type(body, G_VARIANT_TYPE("(iias)"))) {
        std::size_t names = childCount(body, 2);
        if (names > kMaxPropertyNamesPerCall)
            return tooMany(method, names, "property names", kMaxPropertyNamesPerCall);
    } else if (is(method, "GetGroupProperties") &&
               g_variant_is_of_type(body, G_VARIANT_TYPE("(aias)"))) {
        std::size_t ids = childCount(body, 0);
        if (ids > kMaxIdsPerCall) return tooMany(method, ids, "ids", kMaxIdsPerCall);
        std::size_t names = childCount(body, 1);
        if (names > kMaxPropertyNamesPerCall)
            return tooMany(method, names, "property names", kMaxPropertyNamesPerCall);
    } else if ((is(method, "EventGroup") &&
                g_variant_is_of_type(body, G_VARIANT_TYPE("(a(isvu))"))) ||
               (is(method, "AboutToShowGroup") &&
                g_variant_is_of_type(body, G_VARIANT_TYPE("(ai)")))) {
        std::size_t ids = childCount(body, 0);
        if (ids > kMaxIdsPerCall) return tooMany(method, ids, "ids", kMaxIdsPerCall);
    }
    return {};
}

GDBusMessage* filter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                     gpointer) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
        !is(g_dbus_message_get_interface(message), kMenuInterface)) {
        return message;
    }
    const char* method = g_dbus_message_get_member(message);
    GVariant* body = g_dbus_message_get_body(message);
    if (body == nullptr) return message;

    std::string why = refusal(method, body);
    if (!why.empty()) {
        // Returning null drops the message, and the filter owns the message it was given, so it
        // must release it here. The caller still gets an answer: the error sent back on the same
        // connection.
        GDBusMessage* error =
            g_dbus_message_new_method_error(message, kLimitsExceededError, "%s", why.c_str());
        g_dbus_connection_send_message(connection, error, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                       nullptr);
        g_object_unref(error);
        g_object_unref(message);
        return nullptr;
    }

    if (is(method, "GetLayout") && g_variant_is_of_type(body, G_VARIANT_TYPE("(iias)"))) {
        gint32 parent = 0;
        gint32 depth = 0;
        GVariant* names = nullptr;
        g_variant_get(body, "(ii@as)", &parent, &depth, &names);
        // Dbusmenu takes a depth of -1 as the whole tree, so a negative depth is cut like a large
        // one: -1 and 40 both become 16, while 3 goes on unchanged.
        if (depth < 0 || depth > kMaxLayoutLevels) {
            GError* failed = nullptr;
            // An incoming message is locked by the time filters see it, so its body can be
            // replaced only in a copy.
            GDBusMessage* bounded = g_dbus_message_copy(message, &failed);
            if (bounded == nullptr) {
                g_error_free(failed);
                g_variant_unref(names);
                return message;
            }
            g_dbus_message_set_body(bounded,
                                    g_variant_new("(ii@as)", parent, kMaxLayoutLevels, names));
            g_object_unref(message);
            message = bounded;
        }
        // The names are not floating, so a new body took its own reference and this one is still
        // ours to drop.
        g_variant_unref(names);
    }
    return message;
}

}  // namespace

guint limitMenuCalls(GDBusConnection* connection) {
    return g_dbus_connection_add_filter(connection, &filter, nullptr, nullptr);
}

}  // namespace varnelo::platform::tray::detail
