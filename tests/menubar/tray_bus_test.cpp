// SPDX-License-Identifier: GPL-3.0-or-later
// The menu components in the real application: `varnelo --bundle` runs a
// bundle that renders a status item with one entry of each kind, on a
// private session bus started by this test, and the test reads and clicks
// the menu the way a panel does. The bundle logs "PRESSED <title>" for
// every choice its handlers receive.

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/main_loop.h"
#include "tests/support/panel_client.h"
#include "tests/support/private_bus.h"

using namespace std::chrono_literals;
using varnelo::test::BusClient;
using varnelo::test::FakeWatcher;
using varnelo::test::LayoutNode;
using varnelo::test::runFor;
using varnelo::test::runUntil;
using varnelo::test::SignalLog;
using varnelo::test::variantText;

namespace {

// Runs the application as a child process and checks it from two sides: what a D-Bus client sees
// of its status items and menus, and what it has written to its log. App starts the program and
// collects its output through a pipe; TrayBus finds the item's bus name from the child's pid,
// reads layouts and sends clicks. Both sides change asynchronously, so the tests poll with
// runUntil, which also lets the test's main context run. The usual order is to start App, wait for
// the bus name, wait for the rendered layout, then click and wait for the log. Tests that lose the
// bus or kill a whole test process manage their own daemon.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";

using Props = std::map<std::string, std::string>;

// The application, run on a bundle; its log is read while the test's main
// context runs.
class App {
  public:
    // `busAddress`, when given, replaces the session bus the application
    // is told about.
    explicit App(const std::string& bundle, const char* busAddress = nullptr) {
        // One pipe takes both stdout and stderr of the child, so the log keeps the order in which
        // the two were written.
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        // Taken before the fork, because in the child getpid() would already give the child's own
        // id.
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            varnelo::test::endWithParent(parent);
            dup2(fds[1], STDOUT_FILENO);
            dup2(fds[1], STDERR_FILENO);
            close(fds[0]);
            close(fds[1]);
            // Set in the child after the fork, so the test's own environment, and with it the bus
            // its clients use, stays as it was.
            if (busAddress) setenv("DBUS_SESSION_BUS_ADDRESS", busAddress, 1);
            execl(VARNELO_APP, VARNELO_APP, "--bundle", bundle.c_str(), nullptr);
            // Reached only when execl fails. _exit leaves without running the exit handlers or
            // flushing the stdio buffers copied from the test; 127 then shows up as the exit
            // status.
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
        // Without O_NONBLOCK, drain() would block on an application that is running but has
        // nothing to say, and the polling would stop with it.
        fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
    }
    ~App() {
        if (running()) {
            kill(pid_, SIGTERM);
            // Five seconds for an orderly end, then SIGKILL. If running() saw the end it has
            // already reaped the child, and the waitpid below returns at once with an error; after
            // SIGKILL it does the reaping.
            if (!runUntil([&] { return !running(); }, 5000ms)) kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        if (::testing::Test::HasFailure())
            std::fprintf(stderr, "application log:\n%s", log_.c_str());
    }
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    pid_t pid() const { return pid_; }
    void terminate() { kill(pid_, SIGTERM); }

    // Reaps the child when it has ended. The kernel hands out an exit status once, so it is stored
    // here and later calls answer from exited_ without asking again.
    bool running() {
        if (exited_) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            // A death by signal becomes 128 plus its number, as shells report it: SIGTERM (15)
            // gives 143, which cannot be mistaken for the clean 0 the tests expect.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return false;
        }
        return true;
    }
    std::optional<int> exitStatus() {
        // Called for its side effect: it picks up an end that nobody has polled for yet. The
        // result is empty while the application still runs.
        running();
        return exited_ ? std::optional<int>(status_) : std::nullopt;
    }

    // How many log lines so far contain `text`.
    int count(const std::string& text) {
        drain();
        int n = 0;
        // Each search resumes one character after the last hit. Text in a last line that has no
        // newline yet is found too, unlike in linesWith.
        for (std::size_t at = log_.find(text); at != std::string::npos;
             at = log_.find(text, at + 1))
            ++n;
        return n;
    }

    // The log lines that contain `text`, in order.
    std::vector<std::string> linesWith(const std::string& text) {
        drain();
        std::vector<std::string> lines;
        for (std::size_t start = 0; start < log_.size();) {
            std::size_t end = log_.find('\n', start);
            // A last line without its newline may still be growing, so it is left out until a
            // later call finds it complete.
            if (end == std::string::npos) break;
            std::string line = log_.substr(start, end - start);
            if (line.find(text) != std::string::npos) lines.push_back(std::move(line));
            start = end + 1;
        }
        return lines;
    }

  private:
    void drain() {
        char buf[4096];
        // Reads until the pipe is empty (-1, as it does not block) or its writing ends are closed
        // (0). The pipe holds a limited amount, so these reads also make room for more output from
        // the application.
        for (ssize_t n; (n = read(out_, buf, sizeof buf)) > 0;) log_.append(buf, n);
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string log_;
    bool exited_ = false;
    // Means something only once exited_ is true.
    int status_ = -1;
};

// Fixture for tests on the session bus that main() starts. client_ plays the panel on a connection
// of its own; each test starts its own App, so the items it looks for carry that process's pid.
class TrayBus : public ::testing::Test {
  protected:
    // The bus names of the status items of `app`, once it owns `count`.
    std::vector<std::string> itemNamesOf(App& app, std::size_t count) {
        // For pid 812 the prefix is "org.kde.StatusNotifierItem-812-". The closing dash keeps the
        // items of pid 8121 from matching.
        std::string prefix = "org.kde.StatusNotifierItem-" + std::to_string(app.pid()) + "-";
        std::vector<std::string> found;
        runUntil(
            [&] {
                // Each poll starts afresh; otherwise names from an earlier poll would be counted
                // twice.
                found.clear();
                GVariant* reply = client_.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "ListNames", nullptr);
                if (!reply) return false;
                GVariantIter* names = nullptr;
                g_variant_get(reply, "(as)", &names);
                const char* name = nullptr;
                // "&s" lends a pointer into the reply, so the name has to be copied into `found`
                // before the reply is released below.
                while (g_variant_iter_next(names, "&s", &name)) {
                    if (std::string(name).rfind(prefix, 0) == 0) found.emplace_back(name);
                }
                g_variant_iter_free(names);
                g_variant_unref(reply);
                // An application that has ended will own no more names, so the wait stops early
                // instead of using up its ten seconds.
                return found.size() >= count || !app.running();
            },
            10000ms);
        // The wait accepts more names than asked for; this comparison catches a surplus as well as
        // a shortage.
        EXPECT_EQ(found.size(), count) << "status items on the bus";
        // ListNames promises no order; sorting makes the result repeatable, though it says nothing
        // about which component owns which name.
        std::sort(found.begin(), found.end());
        return found;
    }

    // The bus name of the status item of `app`, once it owns one.
    std::string itemNameOf(App& app) {
        auto names = itemNamesOf(app, 1);
        // Empty when the item never appeared. Callers assert on that before they use the name as a
        // destination.
        return names.empty() ? std::string() : names[0];
    }

    LayoutNode layoutOf(const std::string& busName) {
        return varnelo::test::menuLayout(client_, busName, kMenuPath);
    }

    // The layout once the bundle's first render has reached the menu.
    LayoutNode renderedLayoutOf(const std::string& busName) {
        LayoutNode root;
        runUntil([&] {
            root = layoutOf(busName);
            // Six is the number of top-level entries in tray_menu.jsbundle. If they never come,
            // the last layout read is returned and the caller's own checks report it.
            return root.children.size() == 6;
        });
        return root;
    }

    // `mayEnd`: the click may end the application before it answers.
    void click(const std::string& busName, int id, bool mayEnd = false) {
        std::string error;
        GVariant* reply = varnelo::test::clickMenuEntry(client_, busName, kMenuPath, id, &error);
        // An application that quits on the click may drop off the bus before its reply is sent, so
        // here no reply is an accepted outcome.
        if (mayEnd && !reply) return;
        ASSERT_NE(reply, nullptr) << error;
        g_variant_unref(reply);
    }

    std::string bundle_ = std::string(MENUBAR_BUNDLES) + "/tray_menu.jsbundle";
    BusClient client_;
};

TEST_F(TrayBus, TheRenderedMenuShowsEachEntryWithExactlyItsProperties) {
    App app(bundle_);
    std::string busName = itemNameOf(app);
    ASSERT_FALSE(busName.empty());
    LayoutNode root = renderedLayoutOf(busName);

    // Values are compared in GVariant's text form, which is why strings carry quotes inside the
    // C++ literal and booleans and numbers do not.
    auto read = [&](const char* property) {
        return variantText(client_.property(busName, kItemPath, kItemInterface, property));
    };
    EXPECT_EQ(read("Title"), "'Varnelo'");
    EXPECT_EQ(read("Id"), "'varnelo'");
    EXPECT_EQ(read("ItemIsMenu"), "true");
    EXPECT_EQ(read("Menu"), "'/MenuBar'");

    // An assertion rather than an expectation, as the lines below index the children.
    ASSERT_EQ(root.children.size(), 6u);
    // The maps must be equal as a whole, so a property sent without need fails the test just like
    // a missing one.
    EXPECT_EQ(
        root.children[0].properties,
        (Props{{"label", "'Key clicks'"}, {"toggle-type", "'checkmark'"}, {"toggle-state", "1"}}));
    // In the dbusmenu protocol 1 is a set mark and 0 a clear one; any other value, here -1, is the
    // mixed state.
    EXPECT_EQ(root.children[1].properties, (Props{{"label", "'Some profiles'"},
                                                  {"toggle-type", "'checkmark'"},
                                                  {"toggle-state", "-1"}}));
    EXPECT_EQ(root.children[2].properties, (Props{{"type", "'separator'"}}));
    EXPECT_EQ(root.children[3].properties,
              (Props{{"label", "'Sound'"}, {"children-display", "'submenu'"}}));
    // No handler: a line of information, greyed.
    EXPECT_EQ(root.children[4].properties,
              (Props{{"label", "'Keyboard access is off'"}, {"enabled", "false"}}));
    // The shortcut is a list of key presses, each a list of its modifiers followed by the key:
    // here a single press, Alt with q.
    EXPECT_EQ(root.children[5].properties,
              (Props{{"label", "'Quit'"}, {"shortcut", "[['Alt', 'q']]"}}));

    const auto& sound = root.children[3].children;
    ASSERT_EQ(sound.size(), 2u);
    EXPECT_EQ(sound[0].properties,
              (Props{{"label", "'Soft'"}, {"toggle-type", "'checkmark'"}, {"toggle-state", "1"}}));
    EXPECT_EQ(sound[1].properties, (Props{{"label", "'Bright'"}}));
}

TEST_F(TrayBus, AClickDeliversOneOnItemPressToThatEntrysHandlerInTheScript) {
    App app(bundle_);
    std::string busName = itemNameOf(app);
    ASSERT_FALSE(busName.empty());
    LayoutNode root = renderedLayoutOf(busName);
    ASSERT_EQ(root.children.size(), 6u);

    SignalLog log(client_, busName, kItemInterface, kItemPath);
    const std::vector<std::string>& signals = log.signals;

    // The handler flips the check mark: the script's new render reaches
    // the menu.
    click(busName, root.find("Key clicks")->id);
    ASSERT_TRUE(runUntil([&] { return app.count("PRESSED Key clicks") == 1; }));
    ASSERT_TRUE(runUntil([&] {
        const LayoutNode layout = layoutOf(busName);
        const LayoutNode* clicks = layout.find("Key clicks");
        return clicks && clicks->properties.count("toggle-state") == 0;
    }));

    // An entry of the submenu; its handler retitles the status item: the
    // new title reaches the panel (here, no panel known to draw labels:
    // the tooltip and the icon).
    click(busName, root.find("Bright")->id);
    ASSERT_TRUE(runUntil([&] { return app.count("PRESSED Bright") == 1; }));
    ASSERT_TRUE(runUntil([&] {
        return variantText(client_.property(busName, kItemPath, kItemInterface, "ToolTip")) ==
               "('', [], 'Varnelo', 'Varnelo: Bright')";
    }));
    // The tooltip's signal keeps to a one-second grid, so it may come a
    // little after the property already answers with the new title.
    auto sent = [&](const char* signal) {
        return std::find(signals.begin(), signals.end(), signal) != signals.end();
    };
    EXPECT_TRUE(runUntil([&] { return sent("NewToolTip ()") && sent("NewIcon ()"); }, 3000ms));

    // An entry without a handler sends nothing.
    click(busName, root.find("Keyboard access is off")->id);
    click(busName, root.find("Quit")->id, true);
    ASSERT_TRUE(runUntil([&] { return app.exitStatus().has_value(); }, 10000ms));
    EXPECT_EQ(app.exitStatus(), 0);
    EXPECT_EQ(app.count("PRESSED "), 3);  // one per choice of a handled entry
    EXPECT_EQ(app.count("PRESSED Quit"), 1);
    EXPECT_TRUE(runUntil([&] { return !client_.nameHasOwner(busName); }));
}

TEST_F(TrayBus, EveryPressOfAMenuWhoseHandlersFillTheHeapReachesItsOwnHandler) {
    App app(std::string(MENUBAR_BUNDLES) + "/churn_menu.jsbundle");
    std::string busName = itemNameOf(app);
    ASSERT_FALSE(busName.empty());
    const std::vector<std::string> titles{"Alpha", "Bravo", "Charlie", "Delta", "Echo"};
    LayoutNode root;
    ASSERT_TRUE(runUntil([&] {
        root = layoutOf(busName);
        return root.children.size() == titles.size();
    }));
    // The ids are read once and used for the whole run, so each must go on leading to its own
    // handler however often it is pressed.
    std::vector<int> ids;
    for (const auto& title : titles) {
        const LayoutNode* entry = root.find(title);
        ASSERT_NE(entry, nullptr) << title;
        ids.push_back(entry->id);
    }

    // Pressed as fast as the bus takes them, round the five entries.
    constexpr int kPresses = 300;
    std::vector<std::string> expected;
    std::map<std::string, int> pressed;
    for (int i = 0; i < kPresses; ++i) {
        // With five titles, press 0 expects "PRESSED Alpha 1", press 5 "PRESSED Alpha 2" and press
        // 7 "PRESSED Charlie 2". The 300 presses come to 60 for each entry, the last being
        // "PRESSED Echo 60".
        const std::size_t which = static_cast<std::size_t>(i) % titles.size();
        click(busName, ids[which]);
        expected.push_back("PRESSED " + titles[which] + " " +
                           std::to_string(++pressed[titles[which]]));
        ASSERT_TRUE(app.running()) << "ended after press " << i + 1;
    }
    // A click's reply does not show that the script's handler has logged yet, so the log is
    // awaited separately. An application that dies ends the wait early and fails the next
    // assertion.
    ASSERT_TRUE(
        runUntil([&] { return app.count("PRESSED ") >= kPresses || !app.running(); }, 60000ms));
    ASSERT_TRUE(app.running());
    std::vector<std::string> seen;
    // Cuts off whatever the logger puts before the message. Comparing whole sequences catches a
    // lost, doubled, swapped or misdirected press, which a mere count would not.
    for (const auto& line : app.linesWith("PRESSED "))
        seen.push_back(line.substr(line.find("PRESSED ")));
    EXPECT_EQ(seen, expected);
}

TEST_F(TrayBus, AWatcherThatAppearsAfterTheItemGetsItRegistered) {
    App app(bundle_);
    std::string busName = itemNameOf(app);
    ASSERT_FALSE(busName.empty());
    // The layout itself is not needed; the call makes sure the item is up and rendered before any
    // watcher exists.
    renderedLayoutOf(busName);

    BusClient panel;
    FakeWatcher watcher(panel);
    watcher.appear();
    ASSERT_TRUE(runUntil([&] { return !watcher.registered.empty(); }));
    // Compares the full list, so a second registration received by now would fail too.
    EXPECT_EQ(watcher.registered, std::vector<std::string>{busName});
}

TEST_F(TrayBus, TwoComponentsAreTwoItemsAndRemovingOneTakesOnlyItOffTheBus) {
    App app(std::string(MENUBAR_BUNDLES) + "/two_items.jsbundle");
    auto names = itemNamesOf(app, 2);
    ASSERT_EQ(names.size(), 2u);
    std::map<std::string, std::string> nameOfTitle;
    for (const auto& name : names) {
        ASSERT_TRUE(runUntil([&] { return layoutOf(name).children.size() == 1; }));
        std::string toolTip;
        ASSERT_TRUE(runUntil([&] {
            toolTip = variantText(client_.property(name, kItemPath, kItemInterface, "ToolTip"));
            return toolTip != "('', [], 'Varnelo', '')";
        }));
        // The text, quoted, after "('', [], 'Varnelo', ".
        nameOfTitle[toolTip.substr(20, toolTip.size() - 20 - 1)] = name;
    }
    ASSERT_EQ(nameOfTitle.size(), 2u);
    std::string first = nameOfTitle["'First'"], second = nameOfTitle["'Second'"];
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(layoutOf(second).find("Only in the second"), nullptr);

    click(first, layoutOf(first).find("Remove the second")->id);
    ASSERT_TRUE(runUntil([&] { return app.count("RENDERED 1") == 1; }));
    EXPECT_TRUE(runUntil([&] { return !client_.nameHasOwner(second); }));
    EXPECT_TRUE(client_.nameHasOwner(first));
    EXPECT_TRUE(app.running());
}

// The depth of a layout: 1 for a node without children.
int depthOf(const LayoutNode& node) {
    int deepest = 0;
    for (const auto& child : node.children) deepest = std::max(deepest, depthOf(child));
    return 1 + deepest;
}

// Each menu level nests its children in further containers of the reply, and D-Bus limits how
// deeply a message may nest. The test checks that the reply is cut at a fixed depth, that the
// remainder can be fetched from there, and that the connection survives.
TEST_F(TrayBus, AMenuTooDeepForOneAnswerComesInPartsAndTheBusStays) {
    App app(std::string(MENUBAR_BUNDLES) + "/deep_menu.jsbundle");
    std::string busName = itemNameOf(app);
    ASSERT_FALSE(busName.empty());
    ASSERT_TRUE(runUntil([&] { return app.count("RENDERED") == 1; }, 10000ms));

    LayoutNode root;
    ASSERT_TRUE(runUntil([&] {
        root = layoutOf(busName);
        return root.find("Level 2") != nullptr;
    }));
    // The whole menu would be 22 nodes deep: an answer holds 16 levels below
    // the root.
    EXPECT_EQ(depthOf(root), 17);
    const LayoutNode* cut = root.find("Level 16");
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(root.find("Level 17"), nullptr);
    // The cut entry still announces a submenu although this answer holds none of its children;
    // that is how a panel knows there is more to ask for.
    EXPECT_EQ(cut->properties.at("children-display"), "'submenu'");

    // A panel opening the last level shown gets the rest.
    std::string error;
    // Asks for the layout starting at the cut entry. The -1 sets no depth limit on the caller's
    // side, and the empty name list stands for all properties.
    GVariant* reply =
        client_.call(busName, kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii@as)", cut->id, -1, g_variant_new_strv(nullptr, 0)), &error);
    ASSERT_NE(reply, nullptr) << error;
    // The reply is a revision number followed by the node, hence index 1. The child value is a
    // reference of its own and is released separately from the reply.
    GVariant* node = g_variant_get_child_value(reply, 1);
    LayoutNode rest = varnelo::test::parseLayout(node);
    g_variant_unref(node);
    g_variant_unref(reply);
    const LayoutNode* deepest = rest.find("Level 21");
    ASSERT_NE(deepest, nullptr);

    // The connection that serves the menu is still there: choices arrive.
    click(busName, deepest->id);
    click(busName, root.find("Top")->id);
    EXPECT_TRUE(runUntil([&] { return app.count("PRESSED Top") == 1; }));
    EXPECT_EQ(app.count("PRESSED Level 21"), 1);
    // Several layouts have been requested by now, yet the warning may appear just once.
    EXPECT_EQ(app.count("tray: warning: a menu is nested more than the 16 levels"), 1);
    EXPECT_EQ(app.count("lost"), 0);
}

TEST_F(TrayBus, OneCallMayNotAskForMoreThanItsBoundsAndTheLargestAllowedIsTimed) {
    App app(bundle_);
    std::string busName = itemNameOf(app);
    ASSERT_FALSE(busName.empty());
    LayoutNode root = renderedLayoutOf(busName);
    ASSERT_FALSE(root.children.empty());
    const int id = root.children[0].id;

    // Builds a request of the wanted size by repeating one real id, and "label" followed by copies
    // of "toggle-state". g_variant_new consumes both builders, so they need no clean-up here.
    auto groupProperties = [&](std::size_t ids, std::size_t names, std::string* error) {
        GVariantBuilder idList;
        g_variant_builder_init(&idList, G_VARIANT_TYPE("ai"));
        for (std::size_t i = 0; i < ids; ++i) g_variant_builder_add(&idList, "i", id);
        GVariantBuilder nameList;
        g_variant_builder_init(&nameList, G_VARIANT_TYPE("as"));
        for (std::size_t i = 0; i < names; ++i)
            g_variant_builder_add(&nameList, "s", i == 0 ? "label" : "toggle-state");
        return client_.call(busName, kMenuPath, "com.canonical.dbusmenu", "GetGroupProperties",
                            g_variant_new("(aias)", &idList, &nameList), error);
    };

    struct Refused {
        std::size_t ids, names;
    };
    // The first case is far over the id limit, with no names, which asks for all properties. The
    // other two are one past a limit each: 1025 ids against 1024, and 65 names against 64, with
    // the other count kept at 1.
    for (const Refused& r : {Refused{200000, 0}, Refused{1025, 1}, Refused{1, 65}}) {
        std::string error;
        GVariant* reply = groupProperties(r.ids, r.names, &error);
        EXPECT_EQ(reply, nullptr) << r.ids << " ids, " << r.names << " names";
        if (reply) g_variant_unref(reply);
        EXPECT_NE(error.find("LimitsExceeded"), std::string::npos) << error;
        EXPECT_NE(error.find("one call may name at most"), std::string::npos) << error;
    }

    // The largest call allowed: every id the bound lets through, with every
    // name. Its answer is what a client can make the main thread build.
    std::string error;
    // Covers the round trip over the bus as well as the building of the answer. The time is
    // printed and recorded but not judged, so a slow machine does not fail the test.
    const auto began = std::chrono::steady_clock::now();
    GVariant* reply = groupProperties(1024, 64, &error);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    ASSERT_NE(reply, nullptr) << error;
    GVariant* answers = g_variant_get_child_value(reply, 0);
    // Repeated ids are each answered, so 1024 copies of one id give 1024 entries.
    EXPECT_EQ(g_variant_n_children(answers), 1024u);
    g_variant_unref(answers);
    g_variant_unref(reply);
    std::printf("largest allowed GetGroupProperties answered in %.1f ms\n", ms);
    ::testing::Test::RecordProperty("largest_group_properties_ms", std::to_string(ms));
    // After the refusals and the largest request, an ordinary click must still reach the script.
    click(busName, root.find("Key clicks")->id);
    EXPECT_TRUE(runUntil([&] { return app.count("PRESSED Key clicks") == 1; }));
}

// A session bus of the test's own at a fixed address, so that it can be
// stopped and started again where the application looks for it.
class RestartableBus {
  public:
    explicit RestartableBus(std::string socket)
        : socket_(std::move(socket)), address_("unix:path=" + socket_) {}
    ~RestartableBus() { stop(); }

    const std::string& address() const { return address_; }

    // Returns true once the daemon has printed its address, which it does when it is ready for
    // connections. Call it only while no daemon of this object runs: pid_ is overwritten, and the
    // old process could no longer be stopped.
    bool start() {
        int fds[2];
        if (pipe(fds) != 0) return false;
        // A socket file left by an earlier daemon would keep the new one from binding to the same
        // path.
        unlink(socket_.c_str());
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            varnelo::test::endWithParent(parent);
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            const std::string listen = "--address=" + address_;
            // With --nofork the daemon stays the process that was forked here, so pid_ is the one
            // stop() must signal and reap.
            execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
                   listen.c_str(), "--print-address=1", static_cast<char*>(nullptr));
            _exit(127);
        }
        // The parent must give up its writing end: if the daemon cannot start, the read below then
        // sees the end of the pipe and returns 0 instead of waiting forever.
        close(fds[1]);
        char line[512] = {};
        const bool ready = read(fds[0], line, sizeof line - 1) > 0;
        close(fds[0]);
        return ready;
    }
    void stop() {
        // Makes a second stop() harmless, as the destructor calls it again. The check also matters
        // because kill() with -1 would signal every process the user may signal, and with 0 the
        // test's own group.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        // Waits for the daemon to be gone, so that a following start() does not meet it at the
        // same address.
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    // Must stay declared before address_: members are initialised in this order, and address_ is
    // built from socket_ after the constructor's argument has been moved away.
    std::string socket_;
    std::string address_;
    pid_t pid_ = -1;
};

TEST(TrayBusLoss, LosingTheSessionBusIsLoggedAndTheItemComesBackWhenItReturns) {
    // The pid in the path keeps test runs going on at the same time from sharing a socket.
    RestartableBus bus("/tmp/varnelo-bus-loss-" + std::to_string(getpid()));
    ASSERT_TRUE(bus.start());
    App app(std::string(MENUBAR_BUNDLES) + "/tray_menu.jsbundle", bus.address().c_str());
    std::vector<std::string> registered;
    {
        BusClient panel(bus.address());
        FakeWatcher watcher(panel);
        watcher.appear();
        ASSERT_TRUE(runUntil([&] { return !watcher.registered.empty(); }, 10000ms));
        // Copied out, because the watcher and its connection end with this block, before the bus
        // is stopped.
        registered = watcher.registered;
    }

    bus.stop();
    EXPECT_TRUE(
        runUntil([&] { return app.count("tray: lost the session bus connection") == 1; }, 10000ms));
    EXPECT_TRUE(app.running());

    ASSERT_TRUE(bus.start());
    BusClient panel(bus.address());
    FakeWatcher watcher(panel);
    watcher.appear();
    // The item comes back under its name and registers with the new
    // watcher; its menu answers again.
    ASSERT_TRUE(runUntil([&] { return !watcher.registered.empty(); }, 15000ms));
    // The same name as before the loss, so a panel finds the item where it was.
    EXPECT_EQ(watcher.registered, registered);
    EXPECT_EQ(app.count("tray: the status item is back on the session bus as " + registered[0]), 1);
    LayoutNode root;
    EXPECT_TRUE(runUntil([&] {
        root = varnelo::test::menuLayout(panel, registered[0], kMenuPath);
        return root.children.size() == 6;
    }));
    app.terminate();
    EXPECT_TRUE(runUntil([&] { return !app.running(); }, 10000ms));
}

TEST_F(TrayBus, WithoutASessionBusTheScriptRendersAndTheLogSaysSoOnce) {
    // The override reaches the application alone; its socket does not exist, so connecting fails
    // from the start.
    App app(bundle_, "unix:path=/nonexistent/varnelo-test-bus");
    ASSERT_TRUE(runUntil([&] { return app.count("RENDERED") == 1 || !app.running(); }, 10000ms));
    EXPECT_TRUE(app.running());
    app.terminate();
    ASSERT_TRUE(runUntil([&] { return app.exitStatus().has_value(); }, 10000ms));
    // Zero shows that the application handled SIGTERM and ended in order; being killed by it would
    // read 143.
    EXPECT_EQ(app.exitStatus(), 0);
    EXPECT_EQ(app.count("no D-Bus session bus"), 1);
}

}  // namespace

// Whether `pid` is gone: no such process, or one that has ended and waits
// only to be reaped by whoever inherited it.
static bool ended(pid_t pid) {
    // Signal 0 delivers nothing and only tests whether the process can be signalled.
    if (kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The stat line reads like "812 (dbus-daemon) Z 1 ...". The name may itself contain
    // parentheses, so the last one is sought; the state letter stands two characters on. If the
    // process vanished in between, the text is empty and counts as ended.
    const auto close = text.rfind(')');
    return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

TEST(TestProcesses, ATestThatDiesTakesItsBusAndItsApplicationWithIt) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The forked process plays the test that dies. It starts a bus and an application, reports
    // their pids through the pipe and kills itself, while this process looks on.
    const pid_t test = fork();
    if (test == 0) {
        close(fds[0]);
        varnelo::test::PrivateSessionBus bus;
        // Called by hand, as this bus is not registered with GoogleTest, which would otherwise
        // call it.
        bus.SetUp();
        App app(std::string(MENUBAR_BUNDLES) + "/tray_menu.jsbundle");
        const std::string pids = std::to_string(bus.pid()) + " " + std::to_string(app.pid()) + "\n";
        if (write(fds[1], pids.data(), pids.size()) < 0) _exit(1);
        raise(SIGKILL);  // no clean-up of any kind runs
    }
    close(fds[1]);
    char buffer[64] = {};
    ASSERT_GT(read(fds[0], buffer, sizeof buffer - 1), 0);
    close(fds[0]);
    // Reaps the killed process itself. Its two children pass to another parent, which may be slow
    // to reap them; ended() therefore accepts zombies.
    waitpid(test, nullptr, 0);
    pid_t daemon = 0;
    pid_t app = 0;
    ASSERT_EQ(std::sscanf(buffer, "%d %d", &daemon, &app), 2) << buffer;
    // Zero or a negative pid would make the kill() calls below address process groups instead of
    // one process.
    ASSERT_GT(daemon, 0);
    ASSERT_GT(app, 0);
    EXPECT_TRUE(runUntil([&] { return ended(daemon) && ended(app); }, 10000ms))
        << "the bus daemon " << (ended(daemon) ? "ended" : "still runs") << ", the application "
        << (ended(app) ? "ended" : "still runs");
    // Clears up after a failed expectation, so that neither process outlives the test run.
    if (!ended(daemon)) kill(daemon, SIGKILL);
    if (!ended(app)) kill(app, SIGKILL);
}

// The environment's SetUp runs before the first test, so the private bus is there when a TrayBus
// fixture constructs its client. GoogleTest takes ownership of the environment and deletes it.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new varnelo::test::PrivateSessionBus);
    return RUN_ALL_TESTS();
}
