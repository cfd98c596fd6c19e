// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What a panel reads and does on the bus, for tests of status items: the
// layout of a com.canonical.dbusmenu menu, clicks on its entries, the
// signals an object sends, and a StatusNotifierWatcher of its own.

#include <gio/gio.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/private_bus.h"

namespace varnelo::test {

// One node of a GetLayout answer, with every property printed as GVariant
// text ("'Quit'", "1", "[['Alt', 'q']]").
struct LayoutNode {
    int id = 0;
    std::map<std::string, std::string> properties;
    std::vector<LayoutNode> children;

    // The first node at or below this one labelled `label`, or null.
    const LayoutNode* find(const std::string& label) const;
};

// Reads a GetLayout answer's `(ia{sv}av)` node, children and all.
LayoutNode parseLayout(GVariant* node);

// `value` printed as GVariant text, "<none>" for null; takes the reference.
std::string variantText(GVariant* value);

// The whole menu at `menuPath` of `busName`; empty (and a test failure)
// when the call fails.
LayoutNode menuLayout(BusClient& client, const std::string& busName, const std::string& menuPath);

// Sends the "clicked" event for entry `id`. Returns the reply (owned by the
// caller) or null with `errorText` set.
GVariant* clickMenuEntry(BusClient& client, const std::string& busName, const std::string& menuPath,
                         int id, std::string* errorText);

// Notes every signal `sender` sends from `path` on `interface`, as
// "<name> <parameters as GVariant text>", while the main context runs. The
// match rule is in place once the constructor returns.
class SignalLog {
  public:
    SignalLog(BusClient& client, const std::string& sender, const char* interface,
              const char* path);
    ~SignalLog();
    SignalLog(const SignalLog&) = delete;
    SignalLog& operator=(const SignalLog&) = delete;

    std::vector<std::string> signals;

  private:
    GDBusConnection* connection_;
    guint subscription_;
};

// Serves org.kde.StatusNotifierWatcher on `client`'s connection and notes
// every registration, as a panel's watcher does. It owns the well-known
// name only between appear() and vanish().
class FakeWatcher {
  public:
    explicit FakeWatcher(BusClient& client);
    ~FakeWatcher();
    FakeWatcher(const FakeWatcher&) = delete;
    FakeWatcher& operator=(const FakeWatcher&) = delete;

    void appear();
    void vanish();

    std::vector<std::string> registered;

  private:
    void nameCall(const char* method, GVariant* parameters);
    BusClient& client_;
    GDBusNodeInfo* info_;
    guint registration_;
};

}  // namespace varnelo::test
