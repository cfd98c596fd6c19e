// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/keys/keyboard_access.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/main_loop.h"

using varnelo::platform::chooseKeySource;
using varnelo::platform::keyboardAccessNotice;
using varnelo::platform::KeySourceProbes;
using varnelo::platform::requestKeyboardAccess;
using varnelo::platform::showKeyboardAccessNotice;
using varnelo::test::runUntil;

namespace {

// GIO checks incoming calls against this description, so its types must agree with onCall:
// susssasa{sv}i going in, which is the format string unpacked there, and u coming out.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
  </interface>
</node>)";

// Owned copies of the parts of a Notify call that the tests look at. onCall fills this by
// position, so the field order has to match the list there.
struct Notification {
    guint32 replacesId;
    std::string appName;
    std::string appIcon;
    std::string desktopEntry;
    std::string summary;
    std::string body;
};

// A notification server of the smallest kind, on its own connection to the
// private bus: it records each Notify call and answers with an id.
class FakeNotificationServer {
  public:
    // Connects, exports the object and then asks for the well-known name, in that order, so that
    // whoever finds the name also finds the object. ASSERT_ cannot be used in a constructor, hence
    // EXPECT_ and a plain return when there is no connection.
    explicit FakeNotificationServer(const char* address) {
        GError* error = nullptr;
        // The flags make this a client of a message bus, which authenticates and gets its own
        // unique name. The connection is not the shared one that g_bus_get() returns, so the
        // destructor may close it.
        connection_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        EXPECT_NE(connection_, nullptr) << (error ? error->message : "");
        if (!connection_) return;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        static const GDBusInterfaceVTable vtable = {
            &FakeNotificationServer::onCall, nullptr, nullptr, {}};
        registration_ =
            g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                              node->interfaces[0], &vtable, this, nullptr, &error);
        // The registration keeps its own reference to the interface description, so the node can
        // go now.
        g_dbus_node_info_unref(node);
        EXPECT_NE(registration_, 0u);
        // Waits for the reply, so the name request has been handled before a test shows its
        // notice.
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        EXPECT_NE(reply, nullptr);
        if (reply) g_variant_unref(reply);
    }

    // The server is a local of the test body, so it leaves the bus before TearDown stops it.
    ~FakeNotificationServer() {
        if (!connection_) return;
        g_dbus_connection_unregister_object(connection_, registration_);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }

    std::vector<Notification> received;

  private:
    static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                       gpointer data) {
        auto* self = static_cast<FakeNotificationServer*>(data);
        ASSERT_STREQ(method, "Notify");
        const gchar* appName = nullptr;
        guint32 replacesId = 0;
        const gchar* appIcon = nullptr;
        const gchar* summary = nullptr;
        const gchar* body = nullptr;
        GVariant* hints = nullptr;
        // The & forms lend strings that still belong to parameters, and null skips the actions and
        // the timeout. The @ form gives hints a reference of its own, which has to be released.
        g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &appName, &replacesId, &appIcon,
                      &summary, &body, nullptr, &hints, nullptr);
        // Stays empty when the hint is missing or is not a string, because a failed lookup leaves
        // the variable untouched.
        const gchar* desktopEntry = "";
        g_variant_lookup(hints, "desktop-entry", "&s", &desktopEntry);
        self->received.push_back({replacesId, appName, appIcon, desktopEntry, summary, body});
        // Released after the copy above, since desktopEntry points into it.
        g_variant_unref(hints);
        // A replacement keeps the id it replaces and a new notification takes the next one: with
        // lastId_ starting at 40, the first id is 41.
        guint32 id = replacesId != 0 ? replacesId : ++self->lastId_;
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    }

    GDBusConnection* connection_ = nullptr;
    guint registration_ = 0;
    guint32 lastId_ = 40;
};

class KeyboardAccessRequest : public testing::Test {
  protected:
    void SetUp() override {
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
    }

    void TearDown() override {
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }

    const char* busAddress() const { return g_test_dbus_get_bus_address(bus_); }

    // Runs the main loop until the request reports back.
    std::optional<bool> waitForAnswer() {
        // A null context means the default one. If the time limit passes, shown is still empty,
        // which equals neither true nor false, so the caller's comparison fails either way.
        runUntil(nullptr, [&] { return shown.has_value(); });
        return shown;
    }

    // The callback captures this, so tests wait for the answer before they end.
    std::function<void(bool)> recordAnswer() {
        return [this](bool wasShown) { shown = wasShown; };
    }

    varnelo::test::LogCapture log;
    // Empty until the request reports back, which keeps no answer apart from the answer false.
    std::optional<bool> shown;

  private:
    GTestDBus* bus_ = nullptr;
};

// A Wayland session in which no keyboard can be read.
KeySourceProbes waylandWithoutAccess() {
    KeySourceProbes probes;
    probes.env = [](const char* name) -> const char* {
        return std::string_view(name) == "WAYLAND_DISPLAY" ? "wayland-0" : nullptr;
    };
    probes.available = [](const varnelo::platform::KeySource&) { return false; };
    probes.log = [](std::string_view) {};
    return probes;
}

TEST_F(KeyboardAccessRequest, ShowsTheGuidanceAsANotificationFromVarnelo) {
    FakeNotificationServer server(busAddress());
    KeySourceProbes probes = waylandWithoutAccess();
    showKeyboardAccessNotice(keyboardAccessNotice(chooseKeySource(probes), probes), recordAnswer());
    ASSERT_EQ(waitForAnswer(), true);
    ASSERT_EQ(server.received.size(), 1u);
    const Notification& n = server.received[0];
    EXPECT_EQ(n.appName, "Varnelo");
    EXPECT_EQ(n.appIcon, "varnelo");
    EXPECT_EQ(n.desktopEntry, "varnelo");
    EXPECT_EQ(n.summary, "Varnelo needs keyboard access");
    EXPECT_NE(n.body.find("sudo usermod -aG input $USER"), std::string::npos) << n.body;
    EXPECT_NE(n.body.find("log in again"), std::string::npos) << n.body;
    EXPECT_EQ(log.lines(), std::vector<std::string>{n.summary + ": " + n.body})
        << "the log line carries the same guidance";
}

TEST_F(KeyboardAccessRequest, AskingAgainReplacesTheEarlierNotification) {
    FakeNotificationServer server(busAddress());
    KeySourceProbes probes = waylandWithoutAccess();
    for (int i = 0; i < 2; ++i) {
        // Without this the second wait would return at once with the first answer. The id to
        // replace comes from the server's first reply, so each round has to finish before the next
        // begins.
        shown.reset();
        showKeyboardAccessNotice(keyboardAccessNotice(chooseKeySource(probes), probes),
                                 recordAnswer());
        ASSERT_EQ(waitForAnswer(), true);
    }
    ASSERT_EQ(server.received.size(), 2u);
    EXPECT_NE(server.received[1].replacesId, 0u);
    EXPECT_EQ(server.received[1].replacesId, 41u) << "the id the server gave the first one";
}

TEST_F(KeyboardAccessRequest, LooksAtTheRealSessionWhenAsked) {
    // Forcing X11 with no display is hopeless on any machine, whatever
    // keyboards it has: the guidance must say so.
    g_setenv("VARNELO_KEY_SOURCE", "x11", TRUE);
    g_unsetenv("DISPLAY");
    FakeNotificationServer server(busAddress());
    requestKeyboardAccess(recordAnswer());
    ASSERT_EQ(waitForAnswer(), true);
    ASSERT_EQ(server.received.size(), 1u);
    EXPECT_NE(server.received[0].body.find("VARNELO_KEY_SOURCE=x11"), std::string::npos);
    EXPECT_EQ(log.lines(), std::vector<std::string>{server.received[0].summary + ": " +
                                                    server.received[0].body});
}

TEST_F(KeyboardAccessRequest, WithoutANotificationServiceOnlyTheLogLineIsWritten) {
    KeySourceProbes probes = waylandWithoutAccess();
    showKeyboardAccessNotice(keyboardAccessNotice(chooseKeySource(probes), probes), recordAnswer());
    ASSERT_EQ(waitForAnswer(), false);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << "no error about the missing service";
    EXPECT_NE(lines[0].find("sudo usermod -aG input $USER"), std::string::npos);
}

TEST_F(KeyboardAccessRequest, WithoutASessionBusOnlyTheLogLineIsWritten) {
    g_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/varnelo-test-bus", TRUE);
    KeySourceProbes probes = waylandWithoutAccess();
    showKeyboardAccessNotice(keyboardAccessNotice(chooseKeySource(probes), probes), recordAnswer());
    ASSERT_EQ(waitForAnswer(), false);
    EXPECT_EQ(log.lines().size(), 1u);
    g_setenv("DBUS_SESSION_BUS_ADDRESS", busAddress(), TRUE);
}

}  // namespace
