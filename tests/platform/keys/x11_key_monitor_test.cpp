// SPDX-License-Identifier: GPL-3.0-or-later
// gtest before Xlib: Xlib's macros (None, Bool) would break gtest's headers.
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include "platform/keys/x11_key_monitor.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gio/gio.h>

#include <string>
#include <vector>

#include "platform/core/main_queue.h"
#include "platform/keys/key_monitor.h"
#include "platform/system.h"
#include "tests/support/log_capture.h"
#include "tests/support/main_loop.h"
#include "tests/support/private_x_server.h"

using varnelo::platform::canObserveKeys;
using varnelo::platform::makeKeyMonitor;
using varnelo::platform::x11DisplayHasXInput2;
using varnelo::platform::X11KeyMonitor;
using varnelo::test::runFor;
using varnelo::test::runUntil;
using namespace std::chrono_literals;
using Stream = X11KeyMonitor::Stream;

namespace {

// Lets SetUp skip the tests, not fail them, on a machine that lacks the tools.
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
        // Set for the child alone; the test's own environment stays as it was.
        g_subprocess_launcher_setenv(launcher, "DISPLAY", name().c_str(), TRUE);
        std::vector<const gchar*> argv{"xdotool"};
        for (const auto& a : args) argv.push_back(a.c_str());
        // The list borrows its strings from args, and spawnv needs the closing null to find its
        // end.
        argv.push_back(nullptr);
        GSubprocess* run = g_subprocess_launcher_spawnv(launcher, argv.data(), nullptr);
        g_object_unref(launcher);
        // Blocks until xdotool exits and is true only for exit status 0. The tests run their
        // context afterwards so that the presses made meanwhile can be delivered.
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
    }

    void TearDown() override {
        monitor.reset();
        if (context) g_main_context_unref(context);
        server.reset();
    }

    // Returns void because ASSERT_ requires it. No stream is asked for, so the tests that use this
    // run on the monitor's own choice.
    void startCounting() {
        monitor = std::make_unique<X11KeyMonitor>(context, server->name());
        ASSERT_TRUE(monitor->start([this] { ++presses; }));
    }

    std::unique_ptr<Xvfb> server;
    GMainContext* context = nullptr;
    std::unique_ptr<X11KeyMonitor> monitor;
    varnelo::test::LogCapture log;
    int presses = 0;
};

TEST_F(X11KeyMonitorTest, CountsEachTypedKeyOnceAndNotItsRelease) {
    startCounting();
    ASSERT_TRUE(server->xdotool({"key", "a", "b", "c"}));
    EXPECT_TRUE(runUntil(context, [&] { return presses >= 3; }));
    // If releases counted too, the total would climb to 6 in this extra time.
    runFor(context, 200ms);
    EXPECT_EQ(presses, 3);
}

TEST_F(X11KeyMonitorTest, TypingCountsEveryCharacterButNotTheShiftKey) {
    startCounting();
    EXPECT_EQ(monitor->stream(), Stream::record);
    // 11 characters, the space included; xdotool holds Shift for H and W.
    ASSERT_TRUE(server->xdotool({"type", "--delay", "5", "Hello World"}));
    EXPECT_TRUE(runUntil(context, [&] { return presses >= 11; }));
    // Counting Shift for H and W would bring the total to at least 13.
    runFor(context, 200ms);
    EXPECT_EQ(presses, 11);
}

TEST_F(X11KeyMonitorTest, NoModifierKeyCounts) {
    startCounting();
    // Caps_Lock and Num_Lock are each sent twice, so they are switched on and off again before c
    // and x are typed.
    ASSERT_TRUE(server->xdotool({"key", "Shift_L", "Shift_R", "Control_L", "Control_R", "Alt_L",
                                 "Super_L", "ISO_Level3_Shift", "Caps_Lock", "Caps_Lock",
                                 "Num_Lock", "Num_Lock", "Scroll_Lock", "ctrl+c", "x"}));
    // Only c (typed with Control held) and x are typing.
    EXPECT_TRUE(runUntil(context, [&] { return presses >= 2; }));
    runFor(context, 200ms);
    EXPECT_EQ(presses, 2);
}

TEST_F(X11KeyMonitorTest, AHeldKeyCountsAtTheServersOwnRepeatRate) {
    Display* display = XOpenDisplay(server->name().c_str());
    ASSERT_NE(display, nullptr);
    unsigned delayMs = 0;
    unsigned intervalMs = 0;
    ASSERT_TRUE(XkbGetAutoRepeatRate(display, XkbUseCoreKbd, &delayMs, &intervalMs));
    XCloseDisplay(display);
    ASSERT_GT(intervalMs, 0u);
    ASSERT_LT(delayMs, 900u) << "the hold below would see no repeat";

    startCounting();
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(server->xdotool({"keydown", "a"}));
    // The repeats arrive while the key is held, not in a burst at its
    // release: the press and two repeats, however slow the machine is.
    const bool repeated = runUntil(
        context, [&] { return presses >= 3; }, 10000ms);
    const int whileHeld = presses;
    ASSERT_TRUE(server->xdotool({"keyup", "a"}));
    const auto heldMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before)
            .count();
    ASSERT_TRUE(repeated) << whileHeld << " presses while held for " << heldMs << " ms";
    // Whatever is still on its way, then nothing more.
    runFor(context, 300ms);
    // At the server's own rate, never faster: no more presses than the hold
    // allows at its delay and interval.
    EXPECT_LE(presses, 1 + (heldMs - delayMs) / intervalMs + 1)
        << "held " << heldMs << " ms, delay " << delayMs << " ms, every " << intervalMs << " ms";
    EXPECT_GE(presses, whileHeld);
}

TEST_F(X11KeyMonitorTest, AKeyMadeAModifierStopsCountingAtOnce) {
    startCounting();
    // The change is made by a second client, so the running monitor has to learn of it from the
    // server.
    Display* display = XOpenDisplay(server->name().c_str());
    ASSERT_NE(display, nullptr);
    const KeyCode a = XKeysymToKeycode(display, XK_a);
    // XKeysymToKeycode gives 0 when no key produces the symbol.
    ASSERT_NE(a, 0);
    XModifierKeymap* map = XGetModifierMapping(display);
    // Returns map itself, or a larger copy after freeing map, so from here on changed alone is
    // used and freed.
    XModifierKeymap* changed = XInsertModifiermapEntry(map, a, Mod3MapIndex);
    ASSERT_EQ(XSetModifierMapping(display, changed), MappingSuccess);
    XSync(display, False);
    runFor(context, 200ms);  // the monitor reads the change

    ASSERT_TRUE(server->xdotool({"key", "a", "b"}));
    EXPECT_TRUE(runUntil(context, [&] { return presses >= 1; }));
    runFor(context, 200ms);
    EXPECT_EQ(presses, 1) << "a is now a modifier; only b counts";

    // And back: a types again.
    changed = XDeleteModifiermapEntry(changed, a, Mod3MapIndex);
    ASSERT_EQ(XSetModifierMapping(display, changed), MappingSuccess);
    XSync(display, False);
    XFreeModifiermap(changed);
    XCloseDisplay(display);
    runFor(context, 200ms);
    ASSERT_TRUE(server->xdotool({"key", "a"}));
    EXPECT_TRUE(runUntil(context, [&] { return presses >= 2; }));
    runFor(context, 200ms);
    EXPECT_EQ(presses, 2);
}

// Raw XInput2 presses, the stream used where a server has no RECORD: they
// carry no repeats. (Xvfb cannot leave RECORD out without XTEST too.)
TEST_F(X11KeyMonitorTest, FromRawPressesTypingCountsTheSameAndAHeldKeyOnce) {
    // Asks for the raw stream explicitly, which startCounting() does not do.
    monitor = std::make_unique<X11KeyMonitor>(context, server->name(), Stream::rawXI2);
    ASSERT_TRUE(monitor->start([this] { ++presses; }));
    EXPECT_EQ(monitor->stream(), Stream::rawXI2);
    ASSERT_TRUE(server->xdotool({"type", "--delay", "5", "Hello World"}));
    EXPECT_TRUE(runUntil(context, [&] { return presses >= 11; }));
    ASSERT_TRUE(server->xdotool({"keydown", "z", "sleep", "1", "keyup", "z"}));
    EXPECT_TRUE(runUntil(context, [&] { return presses >= 12; }));
    // 11 characters plus one for z make 12; repeats during the second that z was held would push
    // the count past that.
    runFor(context, 200ms);
    EXPECT_EQ(presses, 12);
}

TEST_F(X11KeyMonitorTest, EventsSentToAWindowAreNotKeyPresses) {
    startCounting();
    Display* display = XOpenDisplay(server->name().c_str());
    ASSERT_NE(display, nullptr);
    // xdotool takes the window as a number, so the id is passed as decimal text.
    std::string root = std::to_string(DefaultRootWindow(display));
    XCloseDisplay(display);
    // Sent events (XSendEvent) never become raw events; the typed key after
    // them shows the monitor was listening all along.
    ASSERT_TRUE(server->xdotool({"key", "--window", root, "x", "y"}));
    ASSERT_TRUE(server->xdotool({"key", "z"}));
    EXPECT_TRUE(runUntil(context, [&] { return presses >= 1; }));
    // Had the sent x and y counted, the total would be 3.
    runFor(context, 200ms);
    EXPECT_EQ(presses, 1);
}

TEST_F(X11KeyMonitorTest, HearsKeysWhileAnotherClientGrabsTheKeyboard) {
    // An open menu or a full-screen game holds a keyboard grab; typing there
    // still counts.
    startCounting();
    Display* grabber = XOpenDisplay(server->name().c_str());
    ASSERT_NE(grabber, nullptr);
    // The grab directs key events to this client, so a monitor relying on ordinary window events
    // would hear nothing. Both modes are asynchronous so that event processing is not frozen.
    ASSERT_EQ(XGrabKeyboard(grabber, DefaultRootWindow(grabber), False, GrabModeAsync,
                            GrabModeAsync, CurrentTime),
              GrabSuccess);
    XSync(grabber, False);
    ASSERT_TRUE(server->xdotool({"key", "a", "b"}));
    EXPECT_TRUE(runUntil(context, [&] { return presses >= 2; }));
    runFor(context, 200ms);
    EXPECT_EQ(presses, 2);
    // Kept open until here because closing the connection ends the grab.
    XCloseDisplay(grabber);
}

TEST_F(X11KeyMonitorTest, StopAndRestartHearOnlyWhileStarted) {
    startCounting();
    monitor->stop();
    ASSERT_TRUE(server->xdotool({"key", "a"}));
    // The context keeps running after stop(), so a press that was still delivered would show up in
    // the count.
    runFor(context, 200ms);
    EXPECT_EQ(presses, 0);

    // The same monitor is started again. The a typed while it was stopped must not arrive late, so
    // b and c make exactly 2.
    ASSERT_TRUE(monitor->start([this] { ++presses; }));
    ASSERT_TRUE(server->xdotool({"key", "b", "c"}));
    EXPECT_TRUE(runUntil(context, [&] { return presses >= 2; }));
    runFor(context, 200ms);
    EXPECT_EQ(presses, 2);
}

TEST_F(X11KeyMonitorTest, ALostXServerEndsTheMonitorButNotTheProcess) {
    startCounting();
    server->stop();
    ASSERT_TRUE(runUntil(context, [&] { return !log.lines().empty(); }));
    const auto lines = log.lines();
    EXPECT_NE(lines.back().find("connection to the X server was lost"), std::string::npos)
        << lines.back();
    monitor->stop();
    monitor.reset();
}

TEST_F(X11KeyMonitorTest, ADisplayWithoutAServerCannotBeUsed) {
    std::string unused = ":64999";  // far above the numbers servers pick
    EXPECT_FALSE(x11DisplayHasXInput2(unused));
    X11KeyMonitor nowhere(context, unused);
    EXPECT_FALSE(nowhere.start([] {}));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(unused), std::string::npos) << lines[0];
}

TEST_F(X11KeyMonitorTest, TheChooserUsesThisDisplayWhenX11IsForced) {
    g_setenv("DISPLAY", server->name().c_str(), TRUE);
    g_setenv("VARNELO_KEY_SOURCE", "x11", TRUE);
    g_setenv("WAYLAND_DISPLAY", "wayland-0", TRUE);  // forcing overrides the Wayland rule
    EXPECT_TRUE(x11DisplayHasXInput2(server->name()));
    EXPECT_TRUE(canObserveKeys());
    varnelo::platform::MainQueue queue(context);
    auto chosen = makeKeyMonitor(queue);
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->source(), "x11");
    ASSERT_TRUE(chosen->start([this] { ++presses; }));
    ASSERT_TRUE(server->xdotool({"key", "q"}));
    EXPECT_TRUE(runUntil(context, [&] { return presses == 1; }));
}

}  // namespace
