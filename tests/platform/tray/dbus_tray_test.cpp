// SPDX-License-Identifier: GPL-3.0-or-later
// The tray as a panel sees it: a private session bus, this process's
// status items on it, and a client connection of the test's own reading
// them the way a panel does.

#include "platform/tray/dbus_tray.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/tray/publish_grid.h"
#include "platform/tray/title_icon.h"
#include "tests/support/log_capture.h"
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
namespace tray = varnelo::platform::tray;
namespace fs = std::filesystem;

namespace {

// Written out as a panel would use them, so a changed path or interface name in the tray fails the
// property reads below.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// A small icon theme in a temporary folder: "Test" inherits hicolor.
class FakeIconThemes {
  public:
    FakeIconThemes() {
        // The process id keeps test programs running at the same time out of each other's folder;
        // whatever an earlier process with the same id left is removed first.
        root_ = fs::temp_directory_path() / ("varnelo-tray-icons-" + std::to_string(getpid()));
        fs::remove_all(root_);
        // The two themes cover three lookups: "keyboard" has a plain and a symbolic icon in Test,
        // "metronome" has a plain one that is found only through the inherited hicolor, and other
        // names have none.
        writeTheme("Test", "Inherits=hicolor\nDirectories=16x16/apps,scalable/status\n");
        writeTheme("hicolor", "Directories=16x16/apps\n");
        touch("Test/16x16/apps/keyboard.png");
        // The square covers 4 to 12 of 16 units, so the middle of the picture is opaque at
        // whatever size it is drawn. The light-or-dark test reads its colour there.
        write("Test/scalable/status/keyboard-symbolic.svg",
              "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16'>"
              "<rect x='4' y='4' width='8' height='8' fill='#2e3436'/></svg>");
        touch("hicolor/16x16/apps/metronome.png");
    }
    ~FakeIconThemes() { fs::remove_all(root_); }
    // This folder is the only base folder given, and the theme is named outright, so the expected
    // icon names do not depend on the themes installed on the machine.
    tray::IconTheme::Options options() const {
        tray::IconTheme::Options options;
        options.baseDirs = {root_};
        options.selectedTheme = "Test";
        return options;
    }
    const fs::path& root() const { return root_; }

  private:
    void writeTheme(const std::string& name, const std::string& keys) {
        fs::create_directories(root_ / name);
        std::ofstream(root_ / name / "index.theme") << "[Icon Theme]\nName=" << name << "\n"
                                                    << keys;
    }
    // One byte is enough for a lookup by file name, but it is no picture: an icon made this way
    // cannot be decoded.
    void touch(const std::string& file) { write(file, "x"); }
    void write(const std::string& file, const std::string& text) {
        // An ofstream does not create folders, so the parents have to exist before it opens the
        // file.
        fs::create_directories((root_ / file).parent_path());
        std::ofstream(root_ / file) << text;
    }
    fs::path root_;
};

class DbusTrayTest : public ::testing::Test {
  protected:
    // Uses icons_, which works because icons_ is declared before tray_ and so is built first. It
    // is also destroyed after the tray, which keeps the theme files there for the tray's whole
    // life.
    DbusTrayTest() : tray_(tray::DbusTrayOptions{"varnelo", icons_.options()}) {}

    // An entry the user can choose (one without an action shows greyed).
    std::shared_ptr<tray::MenuItem> item(const std::string& title) {
        auto made = tray_.makeMenuItem();
        made->setTitle(title);
        made->setAction([] {});
        return made;
    }

    // Reads the layout over the bus and returns a snapshot; a test has to call it again to see a
    // later change.
    LayoutNode layoutOf(const std::string& busName) {
        return varnelo::test::menuLayout(client_, busName, tray::DbusTray::menuObjectPath);
    }

    // A failed ASSERT in a helper ends the helper and not the test that called it, so callers also
    // wait for the effect of the click.
    void click(const std::string& busName, int id) {
        std::string error;
        GVariant* reply = varnelo::test::clickMenuEntry(client_, busName,
                                                        tray::DbusTray::menuObjectPath, id, &error);
        ASSERT_NE(reply, nullptr) << error;
        g_variant_unref(reply);
    }

    FakeIconThemes icons_;
    tray::DbusTray tray_;
    BusClient client_;
};

TEST_F(DbusTrayTest, AStatusItemOwnsItsOwnNameAndAnswersAsAStatusNotifierItem) {
    auto status = tray_.makeStatusItem();
    auto name = tray::DbusTray::busNameOf(*status);
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(name->rfind("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-", 0), 0u)
        << *name;
    EXPECT_TRUE(client_.nameHasOwner(*name));

    status->button()->setTitle("Typing_Jam");
    auto read = [&](const char* property) {
        return variantText(client_.property(*name, kItemPath, kItemInterface, property));
    };
    // The tooltip's title is the program's name, the title under it.
    ASSERT_TRUE(runUntil([&] { return read("ToolTip") == "('', [], 'Varnelo', 'Typing_Jam')"; }));
    EXPECT_EQ(read("Id"), "'varnelo'");
    EXPECT_EQ(read("Category"), "'ApplicationStatus'");
    EXPECT_EQ(read("Status"), "'Active'");
    EXPECT_EQ(read("ItemIsMenu"), "true");
    EXPECT_EQ(read("Menu"), "'/MenuBar'");
    EXPECT_EQ(read("Title"), "'Varnelo'");
    EXPECT_EQ(read("IconAccessibleDesc"), "'Varnelo'");
    // A new item has no image yet.
    EXPECT_EQ(read("IconName"), "''");
}

// The item is nothing but its menu, and says so when a panel asks it to act:
// a panel that calls Activate on a left click (KDE Plasma) opens the menu
// when the call fails, and does nothing at all when it succeeds.
TEST_F(DbusTrayTest, ClicksAndScrollsOnTheButtonAreDeclinedSoThePanelOpensTheMenu) {
    auto status = tray_.makeStatusItem();
    const auto name = *tray::DbusTray::busNameOf(*status);
    struct Case {
        const char* method;
        GVariant* (*arguments)();
    };
    const Case cases[] = {
        {"Activate", [] { return g_variant_new("(ii)", 10, 20); }},
        {"SecondaryActivate", [] { return g_variant_new("(ii)", 10, 20); }},
        {"ContextMenu", [] { return g_variant_new("(ii)", 10, 20); }},
        {"Scroll", [] { return g_variant_new("(is)", 120, "vertical"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        std::string error;
        GVariant* reply =
            client_.call(name, kItemPath, kItemInterface, c.method, c.arguments(), &error);
        if (reply) g_variant_unref(reply);
        ASSERT_EQ(reply, nullptr) << "the call succeeded";
        EXPECT_NE(error.find("org.freedesktop.DBus.Error.UnknownMethod"), std::string::npos)
            << error;
    }
    // Declining is not failing: the item goes on answering.
    EXPECT_EQ(variantText(client_.property(name, kItemPath, kItemInterface, "ItemIsMenu")), "true");
}

// A panel reads every property after each signal, many times a second
// while the user types: once a panel has had a first read answered, its
// reads are answered on the bus's own thread, from what was last
// published, while the main loop is busy elsewhere; what they cannot
// answer still gets GDBus's own errors.
TEST_F(DbusTrayTest, PropertyReadsAreAnsweredWithoutTheMainLoopFromWhatWasLastPublished) {
    auto status = tray_.makeStatusItem();
    const auto name = *tray::DbusTray::busNameOf(*status);
    status->button()->setTitle("42 wpm");
    const std::string tip = "('', [], 'Varnelo', '42 wpm')";
    ASSERT_TRUE(runUntil([&] {
        return variantText(client_.property(name, kItemPath, kItemInterface, "ToolTip")) == tip;
    }));

    struct Read {
        const char* method;
        GVariant* arguments;
        std::string answer;  // the reply printed, or the error's text
    };
    std::vector<Read> reads = {
        {"Get", g_variant_new("(ss)", kItemInterface, "Id"), {}},  // the first: the main loop's
        {"GetAll", g_variant_new("(s)", kItemInterface), {}},
        {"Get", g_variant_new("(ss)", kItemInterface, "ToolTip"), {}},
    };
    std::atomic<bool> firstAnswered{false};
    std::atomic<bool> loopIdle{false};
    std::thread panel([&] {
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            varnelo::test::PrivateSessionBus::address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!connection) {
            reads[0].answer = error->message;
            g_error_free(error);
            firstAnswered = true;
            return;
        }
        for (auto& read : reads) {
            GVariant* reply = g_dbus_connection_call_sync(
                connection, name.c_str(), kItemPath, "org.freedesktop.DBus.Properties", read.method,
                read.arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
            if (reply) {
                read.answer = variantText(reply);
            } else {
                read.answer = error->message;
                g_clear_error(&error);
            }
            if (&read == &reads[0]) {
                firstAnswered = true;
                while (!loopIdle) std::this_thread::yield();
            }
        }
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    });
    ASSERT_TRUE(runUntil([&] { return firstAnswered.load(); }));
    // Not yet published: the reads keep the last published title. From
    // here the main thread only waits: nothing runs its loop.
    status->button()->setTitle("43 wpm");
    loopIdle = true;
    panel.join();
    // Printed inside a variant, the empty icon list carries its type.
    const std::string boxedTip = "<('', @a(iiay) [], 'Varnelo', '42 wpm')>";
    EXPECT_EQ(reads[0].answer, "(<'varnelo'>,)");
    EXPECT_EQ(reads[2].answer, "(" + boxedTip + ",)");
    EXPECT_NE(reads[1].answer.find("'ToolTip': " + boxedTip), std::string::npos) << reads[1].answer;
    EXPECT_NE(reads[1].answer.find("'ItemIsMenu': <true>"), std::string::npos) << reads[1].answer;

    struct Refused {
        const char* method;
        GVariant* arguments;
        const char* error;
    };
    const Refused refused[] = {
        {"Get", g_variant_new("(ss)", kItemInterface, "NoSuchProperty"), "No such property"},
        {"GetAll", g_variant_new("(s)", "org.example.NotHere"), "No such interface"},
        {"Set", g_variant_new("(ssv)", kItemInterface, "Title", g_variant_new_string("x")),
         "is not writable"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.method);
        std::string error;
        GVariant* reply = client_.call(name, kItemPath, "org.freedesktop.DBus.Properties", r.method,
                                       r.arguments, &error);
        if (reply) g_variant_unref(reply);
        EXPECT_EQ(reply, nullptr);
        EXPECT_NE(error.find(r.error), std::string::npos) << error;
    }
}

TEST_F(DbusTrayTest, TheMenuLayoutShowsEachEntryWithExactlyItsProperties) {
    auto status = tray_.makeStatusItem();
    auto menu = tray_.makeMenu();
    status->setMenu(menu);

    auto clicks = item("Clicks_on");
    clicks->setState(tray::control_state::on);
    auto mixed = item("Some");
    mixed->setState(tray::control_state::mixed);
    auto sound = item("Sound");
    auto quit = item("Quit");
    quit->setKeyEquivalent("q");
    quit->setKeyEquivalentModifierMask(tray::modifier::option);
    quit->setImage(tray_.imageWithSystemSymbolName("keyboard"));

    // A submenu filled before it is attached, holding a submenu filled after.
    auto soundMenu = tray_.makeMenu();
    auto soft = item("Soft");
    soundMenu->insertItem(soft, 0);
    auto more = item("More");
    soundMenu->insertItem(more, 1);
    sound->setSubmenu(soundMenu);
    auto deepMenu = tray_.makeMenu();
    more->setSubmenu(deepMenu);
    deepMenu->insertItem(item("Deep"), 0);

    // The indexes apply to the menu as it is at each call: Clicks; Clicks, Quit; Clicks, Sound,
    // Quit; then the separator goes before Quit and Some before Sound. The result is Clicks, Some,
    // Sound, separator, Quit.
    menu->insertItem(clicks, 0);
    menu->insertItem(quit, 1);
    menu->insertItem(sound, 1);
    menu->insertItem(tray_.makeSeparatorItem(), 2);
    menu->insertItem(mixed, 1);

    auto root = layoutOf(*tray::DbusTray::busNameOf(*status));
    ASSERT_EQ(root.children.size(), 5u);
    using Props = std::map<std::string, std::string>;
    // Whole maps are compared, so an extra property fails as well as a missing one. A single
    // underscore in a dbusmenu label marks the access key, so a literal one is sent doubled.
    EXPECT_EQ(
        root.children[0].properties,
        (Props{{"label", "'Clicks__on'"}, {"toggle-type", "'checkmark'"}, {"toggle-state", "1"}}));
    // Mixed is sent as -1, next to 1 for on. The entries that were left off carry no toggle
    // properties.
    EXPECT_EQ(root.children[1].properties,
              (Props{{"label", "'Some'"}, {"toggle-type", "'checkmark'"}, {"toggle-state", "-1"}}));
    EXPECT_EQ(root.children[2].properties,
              (Props{{"label", "'Sound'"}, {"children-display", "'submenu'"}}));
    EXPECT_EQ(root.children[3].properties, (Props{{"type", "'separator'"}}));
    EXPECT_EQ(
        root.children[4].properties,
        (Props{{"label", "'Quit'"}, {"icon-name", "'keyboard'"}, {"shortcut", "[['Alt', 'q']]"}}));

    const auto& submenu = root.children[2].children;
    ASSERT_EQ(submenu.size(), 2u);
    EXPECT_EQ(submenu[0].properties, (Props{{"label", "'Soft'"}}));
    EXPECT_EQ(submenu[1].properties,
              (Props{{"label", "'More'"}, {"children-display", "'submenu'"}}));
    ASSERT_EQ(submenu[1].children.size(), 1u);
    // Deep was added after its menu was attached and Soft before, so both orders of building reach
    // the panel.
    EXPECT_EQ(submenu[1].children[0].properties, (Props{{"label", "'Deep'"}}));
    // Counts the separator but not the entries of submenus.
    EXPECT_EQ(menu->numberOfItems(), 5);
}

TEST_F(DbusTrayTest, MenuChangesReachThePanelAndAnEmptiedSubmenuStaysASubmenu) {
    auto status = tray_.makeStatusItem();
    auto menu = tray_.makeMenu();
    status->setMenu(menu);
    auto first = item("First");
    auto second = item("Second");
    menu->insertItem(first, 0);
    menu->insertItem(second, 1);
    auto sub = tray_.makeMenu();
    second->setSubmenu(sub);
    auto only = item("Only");
    sub->insertItem(only, 0);
    auto busName = *tray::DbusTray::busNameOf(*status);
    ASSERT_EQ(layoutOf(busName).children.size(), 2u);

    menu->removeItem(first);
    sub->removeItem(only);
    // On and off again must leave no toggle properties behind; the exact map below would show
    // them.
    second->setState(tray::control_state::on);
    second->setState(tray::control_state::off);
    second->setTitle(std::nullopt);
    auto root = layoutOf(busName);
    ASSERT_EQ(root.children.size(), 1u);
    // No title reads as no text (not the library's placeholder), and an
    // item that still has its (empty) submenu keeps showing one.
    EXPECT_EQ(
        root.children[0].properties,
        (std::map<std::string, std::string>{{"label", "' '"}, {"children-display", "'submenu'"}}));
    EXPECT_TRUE(root.children[0].children.empty());

    second->setSubmenu(nullptr);
    // The entry is still there and has lost only its submenu mark.
    EXPECT_TRUE(layoutOf(busName).children[0].properties.count("children-display") == 0);
}

TEST_F(DbusTrayTest, MenuChangeSignalsReachThePanelUnderTheItemsName) {
    auto status = tray_.makeStatusItem();
    auto menu = tray_.makeMenu();
    status->setMenu(menu);
    auto busName = *tray::DbusTray::busNameOf(*status);
    layoutOf(busName);  // the menu is served by now
    SignalLog log(client_, busName, kMenuInterface, tray::DbusTray::menuObjectPath);
    // A reference to the log's own vector, so signals that arrive while the loop runs show up here
    // and clear() empties the log itself.
    std::vector<std::string>& signals = log.signals;

    auto entry = item("Soft");
    menu->insertItem(entry, 0);
    ASSERT_TRUE(runUntil([&] {
        return std::any_of(signals.begin(), signals.end(),
                           [](const std::string& s) { return s.find("LayoutUpdated") == 0; });
    }));

    // A panel reads the new layout; from then on the entry's changes are
    // sent to it as they happen.
    layoutOf(busName);
    // Drops what building the menu sent, so only the new title can satisfy the checks that follow.
    signals.clear();
    entry->setTitle("Loud");
    ASSERT_TRUE(runUntil([&] {
        return std::any_of(signals.begin(), signals.end(), [](const std::string& s) {
            return s.find("ItemsPropertiesUpdated") == 0;
        });
    }));
    bool sawLabel = false;
    // The title may come in any of the signals received so far, so all of them are searched.
    for (const auto& s : signals) sawLabel |= s.find("'Loud'") != std::string::npos;
    EXPECT_TRUE(sawLabel);
}

TEST_F(DbusTrayTest, ClickingAnEntryRunsItsActionOnlyWhileOneIsSet) {
    auto status = tray_.makeStatusItem();
    auto menu = tray_.makeMenu();
    status->setMenu(menu);
    auto quit = item("Quit");
    menu->insertItem(item("Other"), 0);
    menu->insertItem(quit, 1);
    int presses = 0;
    quit->setAction([&] { ++presses; });
    auto busName = *tray::DbusTray::busNameOf(*status);
    // The panel addresses entries by id, not by position. The id is read once and used for the
    // three clicks, so it has to stay the same while the action changes.
    int id = layoutOf(busName).children.at(1).id;

    click(busName, id);
    // The reply to a click does not show that the action has run, so the test runs the loop until
    // the count moves.
    ASSERT_TRUE(runUntil([&] { return presses == 1; }));
    click(busName, id);
    ASSERT_TRUE(runUntil([&] { return presses == 2; }));

    // An empty function takes the action away. The click after it must still get a reply, which
    // click() checks, but must not run the old action.
    quit->setAction({});
    EXPECT_FALSE(quit->hasAction());
    click(busName, id);
    layoutOf(busName);  // one more round trip, and some time, for a late call
    runFor(100ms);
    EXPECT_EQ(presses, 2);
}

TEST_F(DbusTrayTest, AnEntryWithNeitherActionNorSubmenuShowsGreyedOut) {
    auto status = tray_.makeStatusItem();
    auto menu = tray_.makeMenu();
    status->setMenu(menu);
    // Made without the item() helper, which would give it an action and so enable it.
    auto note = tray_.makeMenuItem();
    note->setTitle("No keyboard access");
    auto sound = tray_.makeMenuItem();
    sound->setTitle("Sound");
    // An empty submenu is enough to keep its parent enabled.
    sound->setSubmenu(tray_.makeMenu());
    auto line = tray_.makeSeparatorItem();
    menu->insertItem(note, 0);
    menu->insertItem(sound, 1);
    menu->insertItem(line, 2);
    auto busName = *tray::DbusTray::busNameOf(*status);
    using Props = std::map<std::string, std::string>;

    auto root = layoutOf(busName);
    ASSERT_EQ(root.children.size(), 3u);
    EXPECT_EQ(root.children[0].properties,
              (Props{{"label", "'No keyboard access'"}, {"enabled", "false"}}));
    // A submenu's parent opens its submenu, so it stays enabled.
    EXPECT_EQ(root.children[1].properties,
              (Props{{"label", "'Sound'"}, {"children-display", "'submenu'"}}));
    EXPECT_EQ(root.children[2].properties, (Props{{"type", "'separator'"}}));
    EXPECT_FALSE(note->isEnabled());
    EXPECT_TRUE(sound->isEnabled());
    // isEnabled() is false for a separator, yet its layout carries no "enabled" property, only its
    // type.
    EXPECT_FALSE(line->isEnabled());

    // Enabling follows the action and the submenu as they come and go.
    note->setAction([] {});
    sound->setSubmenu(nullptr);
    root = layoutOf(busName);
    // Enabled is the protocol's default and is expressed by leaving the property out; only false
    // is sent. Note gained an action and Sound lost its submenu, so the two have traded places.
    EXPECT_EQ(root.children[0].properties.count("enabled"), 0u);
    EXPECT_EQ(root.children[1].properties.at("enabled"), "false");
    note->setAction({});
    EXPECT_EQ(layoutOf(busName).children[0].properties.at("enabled"), "false");
}

TEST_F(DbusTrayTest, AnActionMayReleaseItsOwnItem) {
    auto status = tray_.makeStatusItem();
    auto menu = tray_.makeMenu();
    status->setMenu(menu);
    std::shared_ptr<tray::MenuItem> quit = item("Quit");
    menu->insertItem(quit, 0);
    bool ran = false;
    // Drops the menu's and the test's reference to the item while its own action is running. The
    // captures are used until the last statement, so the tray has to keep the function alive until
    // it returns.
    quit->setAction([&] {
        ran = true;
        menu->removeItem(quit);
        quit.reset();
    });
    auto busName = *tray::DbusTray::busNameOf(*status);
    click(busName, layoutOf(busName).children.at(0).id);
    ASSERT_TRUE(runUntil([&] { return ran; }));
    // Reading the layout once more shows that the tray still answers after the release and that
    // the entry is gone.
    EXPECT_TRUE(layoutOf(busName).children.empty());
}

TEST_F(DbusTrayTest, AWatcherThatAppearsLaterGetsTheItemAndAgainAfterItRestarts) {
    auto status = tray_.makeStatusItem();
    auto busName = *tray::DbusTray::busNameOf(*status);
    // Lets the item start and settle with no watcher on the bus, so the registration below can
    // come only from the watcher's later arrival.
    runFor(50ms);

    // The watcher has a connection of its own, apart from the client that reads the items.
    BusClient panel;
    FakeWatcher watcher(panel);
    watcher.appear();
    ASSERT_TRUE(runUntil([&] { return watcher.registered.size() == 1; }));
    EXPECT_EQ(watcher.registered[0], busName);

    watcher.vanish();
    runFor(50ms);
    watcher.appear();
    // The list is not cleared in between, so the second registration makes it two long.
    ASSERT_TRUE(runUntil([&] { return watcher.registered.size() == 2; }));
    EXPECT_EQ(watcher.registered[1], busName);
}

// Signals as the panel gets them, each with the monotonic time it arrived.
class TimedSignals {
  public:
    TimedSignals(BusClient& client, const std::string& sender) : connection_(client.connection()) {
        // Listens to one sender, path and interface, and to every signal name on it. The callback
        // gets this object's address, so the object has to stay where it is until the destructor
        // unsubscribes.
        subscription_ = g_dbus_connection_signal_subscribe(
            connection_, sender.c_str(), kItemInterface, nullptr, kItemPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
               GVariant* parameters, gpointer self) {
                // Stores the name and the printed parameters as one text, such as "NewIcon ()" or
                // "XAyatanaNewLabel ('42 wpm', '')". The printed string is the caller's to free.
                gchar* text = g_variant_print(parameters, FALSE);
                static_cast<TimedSignals*>(self)->seen.push_back(
                    {g_get_monotonic_time(), std::string(signal) + " " + text});
                g_free(text);
            },
            this, nullptr);
        client.nameHasOwner(sender);  // the match rule is in place once this returns
    }
    ~TimedSignals() { g_dbus_connection_signal_unsubscribe(connection_, subscription_); }

    struct Seen {
        // Microseconds of GLib's monotonic clock, the same clock the tests use to note their
        // changes, so the two can be compared directly.
        std::int64_t at;
        std::string text;
    };
    std::vector<Seen> seen;

    // Leaves out the times, for tests that compare the exact signals and their order.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& s : seen) out.push_back(s.text);
        return out;
    }
    // Matches the start of the text, so a signal can be picked out by name whatever its parameters
    // are.
    std::vector<std::int64_t> timesOf(const std::string& prefix) const {
        std::vector<std::int64_t> out;
        for (const auto& s : seen)
            if (s.text.rfind(prefix, 0) == 0) out.push_back(s.at);
        return out;
    }

  private:
    GDBusConnection* connection_;
    guint subscription_;
};

// The panel as the tests' watcher: this test program, which is no panel
// known to draw labels.
class TitleOnTheBusTest : public DbusTrayTest {
  protected:
    // The watcher is on the bus before the first item is made, so makeItem() can count on a
    // registration.
    TitleOnTheBusTest() : watcher_(panel_) { watcher_.appear(); }

    // Waits for exactly one registration in the list, so a test that calls it again has to clear
    // the list first. It uses EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    std::shared_ptr<tray::StatusItem> makeItem() {
        auto status = tray_.makeStatusItem();
        busName_ = *tray::DbusTray::busNameOf(*status);
        EXPECT_TRUE(runUntil([&] { return watcher_.registered.size() == 1; }));
        runFor(50ms);  // the item asks which panel the watcher is
        auto image = tray_.imageWithSystemSymbolName("keyboard");
        // A template image is what brings out the symbolic icon, whose name the tests look for.
        image->isTemplate = true;
        status->button()->setImage(image);
        return status;
    }

    std::string read(const char* property) {
        return variantText(client_.property(busName_, kItemPath, kItemInterface, property));
    }

    // The IconPixmap's pictures: size -> bytes.
    std::map<int, std::vector<std::uint8_t>> pixmaps() {
        GVariant* value = client_.property(busName_, kItemPath, kItemInterface, "IconPixmap");
        std::map<int, std::vector<std::uint8_t>> out;
        GVariantIter iter;
        g_variant_iter_init(&iter, value);
        gint32 w = 0, h = 0;
        GVariant* bytes = nullptr;
        // Each step hands out a new reference to the byte array, which is dropped at the end of
        // the loop body.
        while (g_variant_iter_next(&iter, "(ii@ay)", &w, &h, &bytes)) {
            gsize n = 0;
            auto* data = static_cast<const std::uint8_t*>(
                g_variant_get_fixed_array(bytes, &n, sizeof(std::uint8_t)));
            EXPECT_EQ(w, h);
            // Four bytes a pixel: a picture 24 wide has 24 * 24 * 4 = 2304 bytes.
            EXPECT_EQ(n, static_cast<gsize>(w) * h * 4);
            // Copies the bytes, because data points into the variant released on the next line.
            out[w].assign(data, data + n);
            g_variant_unref(bytes);
        }
        g_variant_unref(value);
        return out;
    }

    BusClient panel_;
    FakeWatcher watcher_;
    std::string busName_;
};

TEST_F(TitleOnTheBusTest, TitleChangesReachTheBusOnlyAtGridPointsAfterThemAndAtMostOncePerPoint) {
    // As the label, each signal says which change it carries.
    setenv("VARNELO_TRAY_TITLE", "label", 1);
    auto status = makeItem();
    unsetenv("VARNELO_TRAY_TITLE");
    TimedSignals signals(client_, busName_);
    // Changes at uneven moments, several within one grid step at times.
    const int gaps[] = {3, 17, 41, 9, 66, 2, 2, 30, 11, 52, 7, 23, 44, 5, 19};
    std::vector<std::int64_t> changedAt;
    // Every frame different: two bars, each one to eight eighths.
    auto frame = [](int i) {
        const auto glyph = [](int level) {
            return std::string{'\xe2', '\x96', static_cast<char>(0x80 + level)};
        };
        return glyph(i % 8 + 1) + glyph(i / 8 % 8 + 1);
    };
    int n = 0;
    for (int gap : gaps) {
        runFor(std::chrono::milliseconds(gap));
        changedAt.push_back(g_get_monotonic_time());
        status->button()->setTitle(frame(n++));
        // Nobody reading the item learns of a change before its grid point.
        const std::string seen = read("ToolTip");
        if (g_get_monotonic_time() < tray::nextPublishPoint(changedAt.back())) {
            EXPECT_NE(seen, "('', [], 'Varnelo', '" + frame(n - 1) + "')");
        }
    }
    runFor(150ms);

    std::map<std::string, int> changeOf;
    // Two bars: the guide keeps room for two full ones.
    for (int i = 0; i < n; ++i)
        changeOf["XAyatanaNewLabel ('" + frame(i) + "', '\u2588\u2588')"] = i;
    int lastCarried = -1;
    std::size_t labels = 0;
    for (const auto& seen : signals.seen) {
        if (seen.text.rfind("XAyatanaNewLabel", 0) != 0) continue;
        ++labels;
        ASSERT_EQ(changeOf.count(seen.text), 1u) << seen.text;
        const int carried = changeOf[seen.text];
        // Not before the grid point after the change it carries, whenever
        // in the step the change came; and never an older frame again.
        EXPECT_GE(seen.at, tray::nextPublishPoint(changedAt[static_cast<std::size_t>(carried)]))
            << "change " << carried << " reached the bus before its grid point";
        EXPECT_GT(carried, lastCarried);
        lastCarried = carried;
    }
    EXPECT_EQ(lastCarried, n - 1);
    // Changes that share a grid point share one signal.
    std::set<std::int64_t> points;
    for (auto t : changedAt) points.insert(tray::nextPublishPoint(t));
    EXPECT_LE(labels, points.size());
    EXPECT_LT(points.size(), changedAt.size()) << "the test meant some changes to share a point";
    // The tooltip is announced at most once a slot of its own coarser grid,
    // the first change at once, and once more after the last change, so a
    // host that reads it only when told still ends with the last frame.
    runFor(1100ms);
    const auto toolTips = signals.timesOf("NewToolTip");
    ASSERT_GE(toolTips.size(), 2u);
    std::set<std::int64_t> slots;
    for (auto t : toolTips) {
        EXPECT_TRUE(slots.insert(tray::nextPublishPoint(t, tray::kToolTipGridMicros)).second)
            << "two tooltip signals in one slot";
    }
    EXPECT_LE(toolTips.front(), tray::nextPublishPoint(changedAt.front()) + 20'000);
    EXPECT_GE(toolTips.back(), tray::nextPublishPoint(changedAt.back()));
    // The last frame is what the bus ends with.
    EXPECT_EQ(read("ToolTip"), "('', [], 'Varnelo', '" + frame(n - 1) + "')");
}

TEST_F(TitleOnTheBusTest,
       OnAPanelThatDrawsNoLabelTheTitleIsDrawnIntoTheIconAndTheNamedIconReturnsAtRest) {
    auto status = makeItem();
    EXPECT_EQ(read("IconName"), "'keyboard-symbolic'");
    const auto named = pixmaps();
    EXPECT_EQ(named.size(), std::size(tray::kPixmapSizes));
    ASSERT_EQ(named.count(22), 1u);

    TimedSignals signals(client_, busName_);
    status->button()->setTitle("\u2581\u2584 \u2588");
    ASSERT_TRUE(runUntil([&] { return signals.seen.size() >= 2; }));
    runFor(60ms);
    // The tooltip and the icon; no label, and the item's name stays.
    EXPECT_EQ(signals.texts(), (std::vector<std::string>{"NewToolTip ()", "NewIcon ()"}));
    EXPECT_EQ(read("IconName"), "''");
    EXPECT_EQ(read("XAyatanaLabel"), "''");
    EXPECT_EQ(read("Title"), "'Varnelo'");
    // A blank bar shows as the lowest one, as in a label.
    EXPECT_EQ(read("ToolTip"), "('', [], 'Varnelo', '\u2581\u2584\u2581\u2588')");
    const auto drawn = pixmaps();
    for (int size : tray::kPixmapSizes) {
        ASSERT_EQ(drawn.count(size), 1u) << size;
        const auto expected =
            tray::drawTitleIcon("\u2581\u2584 \u2588", size, tray::kForegroundOnLight);
        EXPECT_EQ(drawn.at(size), expected.argb) << size;
    }

    // A title that draws the same picture sends no new icon (trailing
    // space has no ink).
    status->button()->setTitle("42 wpm");
    ASSERT_TRUE(runUntil([&] { return read("ToolTip") == "('', [], 'Varnelo', '42 wpm')"; }));
    runFor(60ms);
    signals.seen.clear();
    status->button()->setTitle("42 wpm ");
    ASSERT_TRUE(runUntil([&] { return !signals.seen.empty(); }, 2500ms));
    runFor(60ms);
    EXPECT_EQ(signals.texts(), std::vector<std::string>{"NewToolTip ()"});

    // At rest (blank bars) and once cleared: the named icon again.
    status->button()->setTitle("    ");
    ASSERT_TRUE(runUntil([&] { return read("IconName") == "'keyboard-symbolic'"; }));
    EXPECT_EQ(pixmaps(), named);
    status->button()->setTitle(std::nullopt);
    ASSERT_TRUE(runUntil([&] { return read("ToolTip") == "('', [], 'Varnelo', '')"; }));
    EXPECT_EQ(read("IconName"), "'keyboard-symbolic'");
}

TEST_F(TitleOnTheBusTest, TheUsersChoiceOverridesThePanelsKind) {
    // One value of the environment variable with what it should lead to: the signals in their
    // order, then the label and the icon name read afterwards.
    struct Case {
        const char* choice;
        std::vector<std::string> signals;
        const char* label;
        const char* iconName;
    };
    const Case cases[] = {
        {"label",
         {"NewToolTip ()", "XAyatanaNewLabel ('42 wpm', '')"},
         "'42 wpm'",
         "'keyboard-symbolic'"},
        {"both",
         {"NewToolTip ()", "XAyatanaNewLabel ('42 wpm', '')", "NewIcon ()"},
         "'42 wpm'",
         "''"},
        {"icon", {"NewToolTip ()", "NewIcon ()"}, "''", "''"},
        {"sideways", {"NewToolTip ()", "NewIcon ()"}, "''", "''"},  // ignored: the panel decides
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.choice);
        setenv("VARNELO_TRAY_TITLE", c.choice, 1);
        // makeItem() waits for a list of exactly one, and the entry of the round before would
        // satisfy it too early or make it two.
        watcher_.registered.clear();
        auto status = makeItem();
        unsetenv("VARNELO_TRAY_TITLE");
        TimedSignals signals(client_, busName_);
        status->button()->setTitle("42 wpm");
        ASSERT_TRUE(runUntil([&] { return signals.seen.size() >= c.signals.size(); }));
        runFor(60ms);
        EXPECT_EQ(signals.texts(), c.signals);
        EXPECT_EQ(read("XAyatanaLabel"), c.label);
        EXPECT_EQ(read("IconName"), c.iconName);
        // Ends this round's item before the next one is made, and gives the loop a moment to deal
        // with its going.
        status.reset();
        runFor(20ms);
    }
}

// A panel known to draw labels: this program again, started under the
// name of GNOME's shell, serving the watcher (see main).
class LabelDrawingPanel {
  public:
    LabelDrawingPanel() {
        // With G_SPAWN_FILE_AND_ARGV_ZERO the first entry is the file to run and the second
        // becomes the child's argv[0]. The child therefore sees "gnome-shell" as its name and
        // "--serve-watcher" as argv[1], which main looks for.
        const gchar* argv[] = {"/proc/self/exe", "gnome-shell", "--serve-watcher", nullptr};
        GError* error = nullptr;
        gchar* self = g_file_read_link("/proc/self/exe", nullptr);
        // The resolved path takes the first place. It is an allocated string, freed only after the
        // spawn call has used it.
        argv[0] = self;
        if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                           static_cast<GSpawnFlags>(G_SPAWN_FILE_AND_ARGV_ZERO), nullptr, nullptr,
                           &pid_, &error)) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
        g_free(self);
    }
    ~LabelDrawingPanel() { stop(); }
    // May be called more than once: the process id is set to 0 after the first call, so the
    // destructor does nothing after a test has stopped the panel itself.
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            g_spawn_close_pid(pid_);
            pid_ = 0;
        }
    }

  private:
    GPid pid_ = 0;
};

TEST_F(DbusTrayTest, OnAPanelThatDrawsLabelsTheTitleIsTheLabelUntilAnotherPanelTakesOver) {
    LabelDrawingPanel shell;
    ASSERT_TRUE(runUntil([&] { return client_.nameHasOwner("org.kde.StatusNotifierWatcher"); }));
    auto status = tray_.makeStatusItem();
    auto busName = *tray::DbusTray::busNameOf(*status);
    auto image = tray_.imageWithSystemSymbolName("keyboard");
    image->isTemplate = true;
    status->button()->setImage(image);
    auto read = [&](const char* property) {
        return variantText(client_.property(busName, kItemPath, kItemInterface, property));
    };
    runFor(300ms);  // the item learns which panel it faces
    SignalLog log(client_, busName, kItemInterface, kItemPath);
    status->button()->setTitle("\u2583\u2585 \u2581");
    ASSERT_TRUE(runUntil([&] { return log.signals.size() >= 2; }));
    runFor(60ms);
    // The blank bar as the lowest one, so that the label keeps its width in
    // the shell's proportional font; the guide keeps room for four full bars.
    EXPECT_EQ(log.signals,
              (std::vector<std::string>{"NewToolTip ()",
                                        "XAyatanaNewLabel ('\u2583\u2585\u2581\u2581', "
                                        "'\u2588\u2588\u2588\u2588')"}));
    EXPECT_EQ(read("IconName"), "'keyboard-symbolic'");

    // The shell goes; a panel that draws no labels takes the watcher: the
    // label empties and the icon shows the title.
    shell.stop();
    ASSERT_TRUE(runUntil([&] { return !client_.nameHasOwner("org.kde.StatusNotifierWatcher"); }));
    log.signals.clear();
    BusClient panel;
    FakeWatcher watcher(panel);
    watcher.appear();
    ASSERT_TRUE(runUntil([&] { return read("IconName") == "''"; }))
        << "label " << read("XAyatanaLabel") << ", " << log.signals.size() << " signals";
    EXPECT_EQ(read("XAyatanaLabel"), "''");
    EXPECT_EQ(log.signals, (std::vector<std::string>{"XAyatanaNewLabel ('', '')", "NewIcon ()"}));
}

// The desktop's settings portal as Debian 12 has it (xdg-desktop-portal
// 1.16): Read, which boxes the value twice, and no ReadOne; it tells of a
// change with SettingChanged.
class FakeSettingsPortal {
  public:
    FakeSettingsPortal(BusClient& client, guint32 scheme) : client_(client), scheme_(scheme) {
        info_ = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.portal.Settings'><method name='Read'>"
            "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
            "<arg type='v' direction='out'/></method>"
            "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/>"
            "</signal></interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
                const char* ns = nullptr;
                const char* key = nullptr;
                g_variant_get(parameters, "(&s&s)", &ns, &key);
                if (std::string(ns) != "org.freedesktop.appearance" ||
                    std::string(key) != "color-scheme") {
                    g_dbus_method_invocation_return_dbus_error(
                        invocation, "org.freedesktop.portal.Error.NotFound", "no such setting");
                    return;
                }
                const guint32 current = static_cast<FakeSettingsPortal*>(self)->scheme_;
                g_dbus_method_invocation_return_value(
                    invocation,
                    g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(current))));
            },
            nullptr,
            nullptr,
            {}};
        registration_ = g_dbus_connection_register_object(
            client_.connection(), "/org/freedesktop/portal/desktop", info_->interfaces[0], &vtable,
            this, nullptr, nullptr);
        GVariant* reply = client_.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "RequestName",
                                       g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u));
        if (reply) g_variant_unref(reply);
    }
    ~FakeSettingsPortal() {
        GVariant* reply =
            client_.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "ReleaseName", g_variant_new("(s)", "org.freedesktop.portal.Desktop"));
        if (reply) g_variant_unref(reply);
        g_dbus_connection_unregister_object(client_.connection(), registration_);
        g_dbus_node_info_unref(info_);
    }

    // The user picks another scheme: the portal tells every listener.
    void change(guint32 scheme) {
        scheme_ = scheme;
        g_dbus_connection_emit_signal(client_.connection(), nullptr,
                                      "/org/freedesktop/portal/desktop",
                                      "org.freedesktop.portal.Settings", "SettingChanged",
                                      g_variant_new("(ssv)", "org.freedesktop.appearance",
                                                    "color-scheme", g_variant_new_uint32(scheme)),
                                      nullptr);
    }

  private:
    // Only a reference, so the client has to outlive the portal; the test declares the client
    // first for that.
    BusClient& client_;
    guint32 scheme_;
    GDBusNodeInfo* info_;
    guint registration_;
};

// The colour of the middle pixel of the item's first pixmap.
std::optional<tray::Rgb> middleColour(BusClient& client, const std::string& busName) {
    GVariant* value = client.property(busName, kItemPath, kItemInterface, "IconPixmap");
    if (!value) return std::nullopt;
    std::optional<tray::Rgb> colour;
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    if (g_variant_iter_next(&iter, "(ii@ay)", &w, &h, &bytes)) {
        gsize n = 0;
        auto* data = static_cast<const std::uint8_t*>(
            g_variant_get_fixed_array(bytes, &n, sizeof(std::uint8_t)));
        const std::size_t middle = (static_cast<std::size_t>(h / 2) * w + w / 2) * 4;
        if (middle + 3 < n && data[middle] == 255)
            colour = tray::Rgb{data[middle + 1], data[middle + 2], data[middle + 3]};
        g_variant_unref(bytes);
    }
    g_variant_unref(value);
    return colour;
}

TEST_F(DbusTrayTest, TheDrawnIconsTakeTheForegroundOfTheDesktopsLightOrDarkPreference) {
    const char* gtkTheme = std::getenv("GTK_THEME");
    const std::string savedTheme = gtkTheme ? gtkTheme : "";
    unsetenv("GTK_THEME");
    struct Case {
        guint32 scheme;
        const char* gtkTheme;
        tray::Rgb foreground;
    };
    const Case cases[] = {
        {1, nullptr, tray::kForegroundOnDark},
        {2, nullptr, tray::kForegroundOnLight},
        {0, nullptr, tray::kForegroundOnLight},    // no preference: the theme files
        {1, "Adwaita", tray::kForegroundOnLight},  // GTK_THEME is the user's word
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scheme);
        if (c.gtkTheme) setenv("GTK_THEME", c.gtkTheme, 1);
        BusClient desktop;
        FakeSettingsPortal portal(desktop, c.scheme);
        auto status = tray_.makeStatusItem();
        const auto busName = *tray::DbusTray::busNameOf(*status);
        auto image = tray_.imageWithSystemSymbolName("keyboard");
        image->isTemplate = true;
        status->button()->setImage(image);
        // The square in the middle of the fake theme's symbolic icon.
        EXPECT_TRUE(runUntil([&] { return middleColour(client_, busName) == c.foreground; }))
            << "the icon stayed "
            << (middleColour(client_, busName) == tray::kForegroundOnDark ? "light" : "dark");
        runFor(50ms);  // no late answer changes it back
        EXPECT_EQ(middleColour(client_, busName), c.foreground);
        unsetenv("GTK_THEME");
    }
    if (!savedTheme.empty()) setenv("GTK_THEME", savedTheme.c_str(), 1);
}

// The user switches between a light and a dark theme while the item is
// shown: the drawn icon follows, without a restart.
TEST_F(DbusTrayTest, ASwitchOfTheDesktopsLightOrDarkPreferenceRedrawsTheIcons) {
    const char* gtkTheme = std::getenv("GTK_THEME");
    const std::string savedTheme = gtkTheme ? gtkTheme : "";
    unsetenv("GTK_THEME");
    BusClient desktop;
    FakeSettingsPortal portal(desktop, 2);
    auto status = tray_.makeStatusItem();
    const auto busName = *tray::DbusTray::busNameOf(*status);
    auto image = tray_.imageWithSystemSymbolName("keyboard");
    image->isTemplate = true;
    status->button()->setImage(image);
    ASSERT_TRUE(
        runUntil([&] { return middleColour(client_, busName) == tray::kForegroundOnLight; }));
    SignalLog log(client_, busName, kItemInterface, kItemPath);
    for (guint32 scheme : {1u, 2u, 1u}) {
        SCOPED_TRACE(scheme);
        log.signals.clear();
        portal.change(scheme);
        const tray::Rgb wanted = scheme == 1 ? tray::kForegroundOnDark : tray::kForegroundOnLight;
        EXPECT_TRUE(runUntil([&] { return middleColour(client_, busName) == wanted; }));
        EXPECT_TRUE(runUntil([&] { return log.signals == std::vector<std::string>{"NewIcon ()"}; }))
            << log.signals.size() << " signals";
    }
    if (!savedTheme.empty()) setenv("GTK_THEME", savedTheme.c_str(), 1);
}

// A notification server of the test's own: notes each Notify.
class FakeNotifications {
  public:
    explicit FakeNotifications(BusClient& client) : client_(client) {
        info_ = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
            "<arg type='s' direction='in'/><arg type='u' direction='in'/>"
            "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
            "<arg type='s' direction='in'/><arg type='as' direction='in'/>"
            "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
            "<arg type='u' direction='out'/></method></interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
                const char* app = nullptr;
                const char* summary = nullptr;
                const char* body = nullptr;
                g_variant_get_child(parameters, 0, "&s", &app);
                g_variant_get_child(parameters, 3, "&s", &summary);
                g_variant_get_child(parameters, 4, "&s", &body);
                static_cast<FakeNotifications*>(self)->notices.push_back(std::string(app) + ": " +
                                                                         summary + ": " + body);
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
            },
            nullptr,
            nullptr,
            {}};
        registration_ = g_dbus_connection_register_object(
            client_.connection(), "/org/freedesktop/Notifications", info_->interfaces[0], &vtable,
            this, nullptr, nullptr);
        GVariant* reply =
            client_.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u));
        if (reply) g_variant_unref(reply);
    }
    ~FakeNotifications() {
        GVariant* reply =
            client_.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "ReleaseName", g_variant_new("(s)", "org.freedesktop.Notifications"));
        if (reply) g_variant_unref(reply);
        g_dbus_connection_unregister_object(client_.connection(), registration_);
        g_dbus_node_info_unref(info_);
    }
    std::vector<std::string> notices;

  private:
    BusClient& client_;
    GDBusNodeInfo* info_;
    guint registration_;
};

// Without a panel that shows status items, the item, and with it the only
// way to the menu and to Quit, is nowhere to be seen: after a grace for a
// panel that starts late, the log and one desktop notification say what the
// desktop lacks (on GNOME, the extension its shell needs).
TEST(DbusTrayWithoutHost, TheUserIsToldOnceThatNoPanelShowsTheItemAndWhatToInstall) {
    varnelo::test::LogCapture log;
    setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    BusClient desktop;
    FakeNotifications notifications(desktop);
    FakeIconThemes icons;
    tray::DbusTrayOptions options{"varnelo", icons.options()};
    options.noHostGrace = 200ms;
    tray::DbusTray tray(options);
    auto first = tray.makeStatusItem();
    auto second = tray.makeStatusItem();
    ASSERT_TRUE(runUntil([&] { return !notifications.notices.empty(); }, 5000ms));
    runFor(400ms);  // the second item's grace has passed too
    ASSERT_EQ(notifications.notices.size(), 1u);
    EXPECT_NE(notifications.notices[0].find("Varnelo: Varnelo is running without its icon"),
              std::string::npos)
        << notifications.notices[0];
    EXPECT_NE(notifications.notices[0].find("gnome-shell-extension-appindicator"),
              std::string::npos)
        << notifications.notices[0];
    ASSERT_EQ(log.count("no panel shows status items"), 1u);
    for (const auto& line : log.lines()) {
        if (line.find("no panel shows status items") == std::string::npos) continue;
        EXPECT_NE(line.find("AppIndicator"), std::string::npos) << line;
    }
    unsetenv("XDG_CURRENT_DESKTOP");
}

// A panel that comes up within the grace is no reason to tell anyone; and
// the log names the host found and where the title goes.
TEST(DbusTrayWithoutHost, APanelThatComesLateWithinTheGraceSilencesTheNoticeAndIsNamed) {
    varnelo::test::LogCapture log;
    BusClient desktop;
    FakeNotifications notifications(desktop);
    FakeIconThemes icons;
    tray::DbusTrayOptions options{"varnelo", icons.options()};
    options.noHostGrace = 500ms;
    tray::DbusTray tray(options);
    auto status = tray.makeStatusItem();
    runFor(100ms);
    BusClient panel;
    FakeWatcher watcher(panel);
    watcher.appear();
    ASSERT_TRUE(runUntil([&] { return log.count("tray: the panel is ") > 0; }));
    runFor(800ms);
    EXPECT_TRUE(notifications.notices.empty()) << notifications.notices.front();
    std::string named;
    for (const auto& l : log.lines())
        if (l.rfind("tray: the panel is ", 0) == 0) named = l;
    // This test program serves the watcher: no panel known to draw labels.
    EXPECT_NE(named.find("platform_tray_dbus_test"), std::string::npos) << named;
    EXPECT_NE(named.find("drawn as the icon"), std::string::npos) << named;
}

TEST_F(DbusTrayTest, TwoItemsOwnTwoNamesAndReleasingOneFreesOnlyItsName) {
    auto first = tray_.makeStatusItem();
    auto second = tray_.makeStatusItem();
    auto firstName = *tray::DbusTray::busNameOf(*first);
    auto secondName = *tray::DbusTray::busNameOf(*second);
    EXPECT_NE(firstName, secondName);
    first->button()->setTitle("one");
    second->button()->setTitle("two");
    auto toolTip = [&](const std::string& name) {
        return variantText(client_.property(name, kItemPath, kItemInterface, "ToolTip"));
    };
    EXPECT_TRUE(runUntil([&] {
        return toolTip(firstName) == "('', [], 'Varnelo', 'one')" &&
               toolTip(secondName) == "('', [], 'Varnelo', 'two')";
    }));

    first.reset();
    EXPECT_TRUE(runUntil([&] { return !client_.nameHasOwner(firstName); }));
    EXPECT_TRUE(client_.nameHasOwner(secondName));
}

TEST_F(DbusTrayTest, TheStatusButtonPrefersTheSymbolicIconOfATemplateImage) {
    auto status = tray_.makeStatusItem();
    auto busName = *tray::DbusTray::busNameOf(*status);
    auto iconName = [&] {
        return variantText(client_.property(busName, kItemPath, kItemInterface, "IconName"));
    };

    auto image = tray_.imageWithSystemSymbolName("keyboard");
    ASSERT_TRUE(image.has_value());
    image->isTemplate = true;
    status->button()->setImage(image);
    // Read without a wait: unlike a title, a new image has to be in place by the next property
    // read.
    EXPECT_EQ(iconName(), "'keyboard-symbolic'");
    // Tells the panel in which folder to look the name up, since this theme is not among the
    // installed ones.
    EXPECT_EQ(variantText(client_.property(busName, kItemPath, kItemInterface, "IconThemePath")),
              "'" + icons_.root().string() + "'");

    image->isTemplate = false;
    status->button()->setImage(image);
    EXPECT_EQ(iconName(), "'keyboard'");

    // No "-symbolic" variant anywhere: the name as it is.
    auto metronome = tray_.imageWithSystemSymbolName("metronome");
    ASSERT_TRUE(metronome.has_value());
    metronome->isTemplate = true;
    status->button()->setImage(metronome);
    EXPECT_EQ(iconName(), "'metronome'");

    EXPECT_FALSE(tray_.imageWithSystemSymbolName("no-such-symbol").has_value());
    // An unknown name and no name at all both give no image, and setting no image empties the icon
    // name.
    EXPECT_FALSE(tray_.imageWithSystemSymbolName(std::nullopt).has_value());
    status->button()->setImage(std::nullopt);
    EXPECT_EQ(iconName(), "''");
}

TEST_F(DbusTrayTest, AMenuHasOneOwnerAndAnItemOneMenu) {
    auto status = tray_.makeStatusItem();
    auto menu = tray_.makeMenu();
    status->setMenu(menu);
    auto holder = item("Holder");
    holder->setSubmenu(menu);  // already the status item's menu: refused
    // The refusal is silent: the entry simply stays without a submenu.
    EXPECT_EQ(holder->submenu(), nullptr);

    auto entry = item("Entry");
    menu->insertItem(entry, 0);
    auto other = tray_.makeMenu();
    other->insertItem(entry, 0);  // already in a menu: refused
    // The entry stays where it was and is not moved over; the menu it was added to still counts it
    // below.
    EXPECT_EQ(other->numberOfItems(), 0);

    // An index past the end goes to the end instead of faulting.
    menu->insertItem(item("Late"), 7);
    auto items = menu->items();
    // One entry was there, so index 7 becomes position 1.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1]->title(), "Late");
    EXPECT_EQ(layoutOf(*tray::DbusTray::busNameOf(*status)).children.size(), 2u);

    // No loops: an item cannot take as submenu a menu it sits in (here two
    // levels up), and a menu cannot take an item whose submenus hold it.
    auto loose = tray_.makeMenu();
    auto middle = item("Middle");
    loose->insertItem(middle, 0);
    auto middleMenu = tray_.makeMenu();
    middle->setSubmenu(middleMenu);
    auto bottom = item("Bottom");
    middleMenu->insertItem(bottom, 0);
    // Would close the ring loose, Middle, middleMenu, Bottom, loose. The menu called loose has no
    // owner, so the rule of one owner does not explain the refusal; only the search upwards does.
    bottom->setSubmenu(loose);
    EXPECT_EQ(bottom->submenu(), nullptr);

    auto top = item("Top");
    auto topMenu = tray_.makeMenu();
    top->setSubmenu(topMenu);
    auto below = item("Below");
    topMenu->insertItem(below, 0);
    auto belowMenu = tray_.makeMenu();
    below->setSubmenu(belowMenu);
    // Top holds topMenu, which holds Below, which holds belowMenu, so adding Top there would put
    // it inside itself. Top sits in no menu yet, so the rule of one menu per item is not what
    // refuses it.
    belowMenu->insertItem(top, 0);
    EXPECT_EQ(belowMenu->numberOfItems(), 0);
}

}  // namespace

// The watcher branch comes before GoogleTest is set up, so the child runs no tests and starts no
// bus of its own. It joins the session bus named in the environment it inherited from the test.
int main(int argc, char** argv) {
    // Started by a test as a panel's watcher: serve it until ended.
    if (argc > 1 && std::string(argv[1]) == "--serve-watcher") {
        // Owning the name is all it takes to be asked who one is; the item's
        // registration call then fails, which it only logs.
        g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher",
                       G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr, nullptr);
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        // Nothing quits this loop: the child runs until LabelDrawingPanel::stop() sends it
        // SIGTERM.
        g_main_loop_run(loop);
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new varnelo::test::PrivateSessionBus);
    // Sets up the private bus before the first test and takes it down after the last. GoogleTest
    // owns the environment object and deletes it, so it is not freed here.
    return RUN_ALL_TESTS();
}
