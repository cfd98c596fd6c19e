// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A private D-Bus session bus for one test program, and a client that talks
// to this process's own objects (or another process's) without blocking the
// main context that serves them.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>

namespace varnelo::test {

// Starts `dbus-daemon --session` and points DBUS_SESSION_BUS_ADDRESS at it
// before anything in the process uses the bus; stops it at the end.
// Register it with ::testing::AddGlobalTestEnvironment in main().
class PrivateSessionBus : public ::testing::Environment {
  public:
    void SetUp() override;
    void TearDown() override;
    static const std::string& address() { return address_; }
    // The daemon's process id; 0 when it is not running.
    int pid() const { return pid_; }

  private:
    static inline std::string address_;
    int pid_ = 0;
};

// A connection of its own, as another program (a panel) would have.
class BusClient {
  public:
    // On the private session bus, or on the bus at `address`.
    BusClient();
    explicit BusClient(const std::string& address);
    ~BusClient();
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;

    GDBusConnection* connection() const { return connection_; }

    // A method call answered while the main context runs. Returns the
    // reply (owned by the caller) or null with `errorText` set.
    GVariant* call(const std::string& destination, const std::string& path,
                   const std::string& interface, const std::string& method, GVariant* parameters,
                   std::string* errorText = nullptr);

    // A property's value (owned by the caller), or null.
    GVariant* property(const std::string& destination, const std::string& path,
                       const std::string& interface, const std::string& name);

    bool nameHasOwner(const std::string& name);

  private:
    GDBusConnection* connection_ = nullptr;
};

}  // namespace varnelo::test
