// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/tray/detail/property_reads.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>
#include <utility>

namespace varnelo::platform::tray::detail {
namespace {

constexpr std::string_view kPropertiesInterface = "org.freedesktop.DBus.Properties";

bool same(const char* text, std::string_view expected) {
    return text && std::string_view(text) == expected;
}

}  // namespace

struct PropertyReads::Shared {
    Shared(std::string p, std::string i) : path(std::move(p)), interface(std::move(i)) {}
    ~Shared() {
        if (all) g_variant_unref(all);
    }

    // A reference to what was last set, or null, when `sender` has had a
    // read answered by GDBus's dispatch.
    GVariant* currentFor(const char* sender) {
        if (!sender || !*sender) return nullptr;
        std::lock_guard lock(mutex);
        if (!all || std::find(peers.begin(), peers.end(), std::string_view(sender)) == peers.end())
            return nullptr;
        return g_variant_ref(all);
    }

    const std::string path;
    const std::string interface;
    std::mutex mutex;
    GVariant* all = nullptr;  // a{sv}, owned
    // A desktop has a panel or two reading: a few names, the oldest
    // replaced by a newcomer (whose reads then go through GDBus again).
    std::array<std::string, 4> peers;
    std::size_t nextPeer = 0;
};

PropertyReads::PropertyReads(std::string path, std::string interface)
    : shared_(std::make_shared<Shared>(std::move(path), std::move(interface))) {}

PropertyReads::~PropertyReads() {
    stop();
}

void PropertyReads::set(GVariant* properties) {
    GVariant* owned = g_variant_ref_sink(properties);
    GVariant* old = nullptr;
    {
        std::lock_guard lock(shared_->mutex);
        old = std::exchange(shared_->all, owned);
    }
    if (old) g_variant_unref(old);
}

void PropertyReads::met(const char* sender) {
    if (!sender || !*sender) return;
    std::lock_guard lock(shared_->mutex);
    auto& peers = shared_->peers;
    if (std::find(peers.begin(), peers.end(), std::string_view(sender)) != peers.end()) return;
    peers[shared_->nextPeer] = sender;
    shared_->nextPeer = (shared_->nextPeer + 1) % peers.size();
}

void PropertyReads::forgetPeers() {
    std::lock_guard lock(shared_->mutex);
    shared_->peers.fill(std::string());
    shared_->nextPeer = 0;
}

void PropertyReads::serve(GDBusConnection* connection) {
    stop();
    forgetPeers();
    connection_ = connection;
    // The filter holds its own share: GDBus frees it only once no filter
    // call can be running any more.
    filter_ = g_dbus_connection_add_filter(
        connection, &PropertyReads::filter, new std::shared_ptr<Shared>(shared_),
        [](gpointer shared) { delete static_cast<std::shared_ptr<Shared>*>(shared); });
}

void PropertyReads::stop() {
    if (connection_ && filter_ != 0) g_dbus_connection_remove_filter(connection_, filter_);
    connection_ = nullptr;
    filter_ = 0;
}

GDBusMessage* PropertyReads::filter(GDBusConnection* connection, GDBusMessage* message,
                                    gboolean incoming, gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
        return message;
    Shared& shared = **static_cast<std::shared_ptr<Shared>*>(data);
    if (!same(g_dbus_message_get_interface(message), kPropertiesInterface) ||
        !same(g_dbus_message_get_path(message), shared.path))
        return message;
    const char* member = g_dbus_message_get_member(message);
    GVariant* body = g_dbus_message_get_body(message);
    const bool getAll = same(member, "GetAll");
    if (!body ||
        !(getAll ? g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))
                 : same(member, "Get") && g_variant_is_of_type(body, G_VARIANT_TYPE("(ss)"))))
        return message;
    const char* interface = nullptr;
    const char* name = nullptr;
    if (getAll) {
        g_variant_get(body, "(&s)", &interface);
    } else {
        g_variant_get(body, "(&s&s)", &interface, &name);
    }
    if (!same(interface, shared.interface)) return message;

    GVariant* all = shared.currentFor(g_dbus_message_get_sender(message));
    if (!all) return message;
    GVariant* answer = nullptr;
    if (getAll) {
        answer = g_variant_new("(@a{sv})", all);
    } else if (GVariant* value = g_variant_lookup_value(all, name, nullptr)) {
        answer = g_variant_new("(v)", value);
        g_variant_unref(value);
    }
    g_variant_unref(all);
    // An unknown property: GDBus's dispatch says so.
    if (!answer) return message;

    if (g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) {
        g_variant_unref(g_variant_ref_sink(answer));
    } else {
        GDBusMessage* reply = g_dbus_message_new_method_reply(message);
        g_dbus_message_set_body(reply, answer);
        g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                       nullptr);
        g_object_unref(reply);
    }
    g_object_unref(message);
    return nullptr;
}

}  // namespace varnelo::platform::tray::detail
