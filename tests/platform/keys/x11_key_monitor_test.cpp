// gtest before Xlib: Xlib's macros (None, Bool) would break gtest's headers.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <gio/gio.h>

#include <string>
#include <vector>

#include "platform/core/log.h"
#include "platform/keys/key_monitor.h"
#include "platform/keys/x11_key_monitor.h"
#include "tests/platform/keys/loop_helpers.h"
#include "tests/support/private_x_server.h"

using varnelo::platform::canObserveKeys;
using varnelo::platform::KeySource;
using varnelo::platform::makeKeyMonitor;
using varnelo::platform::x11DisplayHasXInput2;
using varnelo::platform::X11KeyMonitor;
using varnelo::test::runFor;
using varnelo::test::runUntil;
using namespace std::chrono_literals;

namespace {

bool onPath(const char* program) {
    gchar* found = g_find_program_in_path(program);
    g_free(found);
    return found != nullptr;
}

// A private X server for one test, and xdotool run against it.
class Xvfb : public varnelo::test::PrivateXServer {
  public:
    Xvfb() : PrivateXServer(/*quiet=*/false) {}

    const std::string& name() const { return display(); }

    // Runs xdotool against this display to completion.
    bool xdotool(const std::vector<std::string>& args) const {
        GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
        g_subprocess_launcher_setenv(launcher, "DISPLAY", name().c_str(), TRUE);
        std::vector<const gchar*> argv{"xdotool"};
        for (const auto& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        GSubprocess* run = g_subprocess_launcher_spawnv(launcher, argv.data(), nullptr);
        g_object_unref(launcher);
        bool ok = run && g_subprocess_wait_check(run, nullptr, nullptr);
        if (run) g_object_unref(run);
        return ok;
    }
};

class X11KeyMonitorTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!onPath("Xvfb") || !onPath("xdotool")) GTEST_SKIP() << "needs Xvfb and xdotool";
        server = std::make_unique<Xvfb>();
        ASSERT_FALSE(server->name().empty()) << "Xvfb did not start";
        context = g_main_context_new();
        varnelo::platform::setLogSinkForTesting(
            [this](std::string_view line) { logged.emplace_back(line); });
    }

    void TearDown() override {
        monitor.reset();
        varnelo::platform::setLogSinkForTesting({});
        if (context) g_main_context_unref(context);
        server.reset();
    }

    void startCounting() {
        monitor = std::make_unique<X11KeyMonitor>(context, server->name());
        ASSERT_TRUE(monitor->start([this] { ++presses; }));
    }

    std::unique_ptr<Xvfb> server;
    GMainContext* context = nullptr;
    std::unique_ptr<X11KeyMonitor> monitor;
    std::vector<std::string> logged;
    int presses = 0;
};

TEST_F(X11KeyMonitorTest, CountsEachTypedKeyOnceAndNotItsRelease) {
    startCounting();
    ASSERT_TRUE(server->xdotool({"key", "a", "b", "c"}));
    EXPECT_TRUE(runUntil(context, [&] { return presses >= 3; }));
    runFor(context, 200ms);
    EXPECT_EQ(presses, 3);
}

TEST_F(X11KeyMonitorTest, AHeldKeyCountsOnce) {
    startCounting();
    // Longer than the server's autorepeat delay (660 ms by default).
    ASSERT_TRUE(server->xdotool({"keydown", "a", "sleep", "1", "keyup", "a"}));
    EXPECT_TRUE(runUntil(context, [&] { return presses >= 1; }));
    runFor(context, 200ms);
    EXPECT_EQ(presses, 1);
}

TEST_F(X11KeyMonitorTest, EventsSentToAWindowAreNotKeyPresses) {
    startCounting();
    Display* display = XOpenDisplay(server->name().c_str());
    ASSERT_NE(display, nullptr);
    std::string root = std::to_string(DefaultRootWindow(display));
    XCloseDisplay(display);
    // Sent events (XSendEvent) never become raw events; the typed key after
    // them shows the monitor was listening all along.
    ASSERT_TRUE(server->xdotool({"key", "--window", root, "x", "y"}));
    ASSERT_TRUE(server->xdotool({"key", "z"}));
    EXPECT_TRUE(runUntil(context, [&] { return presses >= 1; }));
    runFor(context, 200ms);
    EXPECT_EQ(presses, 1);
}

TEST_F(X11KeyMonitorTest, HearsKeysWhileAnotherClientGrabsTheKeyboard) {
    // An open menu or a full-screen game holds a keyboard grab; typing there
    // still counts.
    startCounting();
    Display* grabber = XOpenDisplay(server->name().c_str());
    ASSERT_NE(grabber, nullptr);
    ASSERT_EQ(XGrabKeyboard(grabber, DefaultRootWindow(grabber), False, GrabModeAsync,
                            GrabModeAsync, CurrentTime),
              GrabSuccess);
    XSync(grabber, False);
    ASSERT_TRUE(server->xdotool({"key", "a", "b"}));
    EXPECT_TRUE(runUntil(context, [&] { return presses >= 2; }));
    runFor(context, 200ms);
    EXPECT_EQ(presses, 2);
    XCloseDisplay(grabber);
}

TEST_F(X11KeyMonitorTest, StopAndRestartHearOnlyWhileStarted) {
    startCounting();
    monitor->stop();
    ASSERT_TRUE(server->xdotool({"key", "a"}));
    runFor(context, 200ms);
    EXPECT_EQ(presses, 0);

    ASSERT_TRUE(monitor->start([this] { ++presses; }));
    ASSERT_TRUE(server->xdotool({"key", "b", "c"}));
    EXPECT_TRUE(runUntil(context, [&] { return presses >= 2; }));
    runFor(context, 200ms);
    EXPECT_EQ(presses, 2);
}

TEST_F(X11KeyMonitorTest, ALostXServerEndsTheMonitorButNotTheProcess) {
    startCounting();
    server->stop();
    ASSERT_TRUE(runUntil(context, [&] { return !logged.empty(); }));
    EXPECT_NE(logged.back().find("connection to the X server was lost"), std::string::npos)
        << logged.back();
    monitor->stop();
    monitor.reset();
}

TEST_F(X11KeyMonitorTest, ADisplayWithoutAServerCannotBeUsed) {
    std::string unused = ":64999";  // far above the numbers servers pick
    EXPECT_FALSE(x11DisplayHasXInput2(unused));
    X11KeyMonitor nowhere(context, unused);
    EXPECT_FALSE(nowhere.start([] {}));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find(unused), std::string::npos) << logged[0];
}

TEST_F(X11KeyMonitorTest, TheChooserUsesThisDisplayWhenX11IsForced) {
    g_setenv("DISPLAY", server->name().c_str(), TRUE);
    g_setenv("VARNELO_KEY_SOURCE", "x11", TRUE);
    g_setenv("WAYLAND_DISPLAY", "wayland-0", TRUE);  // forcing overrides the Wayland rule
    EXPECT_TRUE(x11DisplayHasXInput2(server->name()));
    EXPECT_TRUE(canObserveKeys());
    auto chosen = makeKeyMonitor(context);
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->source(), KeySource::X11);
    ASSERT_TRUE(chosen->start([this] { ++presses; }));
    ASSERT_TRUE(server->xdotool({"key", "q"}));
    EXPECT_TRUE(runUntil(context, [&] { return presses == 1; }));
}

}  // namespace
