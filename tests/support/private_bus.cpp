// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/private_bus.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "tests/support/child_process.h"
#include "tests/support/main_loop.h"

namespace varnelo::test {

namespace {

std::string trimmed(const char* s) {
    std::string t(s);
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return t;
}

}  // namespace

void PrivateSessionBus::SetUp() {
    // The daemon stays this process's child (no --fork), so that it ends
    // with the test even when the test never reaches TearDown.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        endWithParent(parent);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
               "--print-address=1", static_cast<char*>(nullptr));
        // Reached only if the exec failed. _exit skips the exit handlers and stdio buffers copied
        // from the parent; the pipe then closes without a line and SetUp fails on the empty
        // address.
        _exit(127);
    }
    // Without this the pipe would keep a writer here, and fgets would wait forever on a daemon
    // that died before printing.
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    ASSERT_NE(out, nullptr);
    char line[512];
    if (fgets(line, sizeof line, out)) address_ = trimmed(line);
    fclose(out);
    ASSERT_FALSE(address_.empty()) << "dbus-daemon gave no address";
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

void PrivateSessionBus::TearDown() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }
}

BusClient::BusClient() : BusClient(PrivateSessionBus::address()) {}

BusClient::BusClient(const std::string& address) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) ADD_FAILURE() << error->message;
}

BusClient::~BusClient() {
    if (connection_) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
}

GVariant* BusClient::call(const std::string& destination, const std::string& path,
                          const std::string& interface, const std::string& method,
                          GVariant* parameters, std::string* errorText) {
    struct Pending {
        bool done = false;
        GVariant* reply = nullptr;
        std::string error;
    };
    // The reply callback owns a share of the state, so a reply that comes
    // after this call gave up waiting still lands in live memory.
    auto pending = std::make_shared<Pending>();
    g_dbus_connection_call(
        connection_, destination.c_str(), path.c_str(), interface.c_str(), method.c_str(),
        parameters, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes over the heap-allocated share passed as user data, so it is released when the
            // callback returns, with or without an error.
            std::unique_ptr<std::shared_ptr<Pending>> owner(
                static_cast<std::shared_ptr<Pending>*>(data));
            Pending& p = **owner;
            GError* error = nullptr;
            p.reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (error) {
                p.error = error->message;
                g_error_free(error);
            }
            p.done = true;
        },
        new std::shared_ptr<Pending>(pending));
    // GDBus gives up after 5000 ms and reports that through the callback, so the 10000 ms here
    // normally leaves room for its error text to arrive.
    runUntil([&] { return pending->done; }, std::chrono::milliseconds(10000));
    if (errorText) *errorText = pending->error;
    // A late reply is the callback's to drop; take only one that arrived.
    GVariant* reply = pending->reply;
    pending->reply = nullptr;
    return reply;
}

GVariant* BusClient::property(const std::string& destination, const std::string& path,
                              const std::string& interface, const std::string& name) {
    GVariant* reply = call(destination, path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", interface.c_str(), name.c_str()));
    if (!reply) return nullptr;
    GVariant* boxed = nullptr;
    // Unboxes the value with a reference of its own, so it outlives the reply released next.
    g_variant_get(reply, "(v)", &boxed);
    g_variant_unref(reply);
    return boxed;
}

bool BusClient::nameHasOwner(const std::string& name) {
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", g_variant_new("(s)", name.c_str()));
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    return owned;
}

}  // namespace varnelo::test
