// The tray as a panel sees it: a private session bus, this process's
// status items on it, and a client connection of the test's own reading
// them the way a panel does.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/tray/dbus_tray.h"
#include "tests/platform/tray/bus_fixture.h"

using namespace std::chrono_literals;
using varnelo::test::BusClient;
using varnelo::test::runFor;
using varnelo::test::runUntil;
namespace tray = varnelo::platform::tray;
namespace fs = std::filesystem;

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// One node of a GetLayout answer, with every property printed as GVariant
// text ("'Quit'", "1", "[['Alt', 'q']]").
struct LayoutNode {
    int id = 0;
    std::map<std::string, std::string> properties;
    std::vector<LayoutNode> children;
};

LayoutNode parseLayout(GVariant* node) {
    LayoutNode parsed;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &parsed.id, &properties, &children);
    GVariantIter iter;
    g_variant_iter_init(&iter, properties);
    const char* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        gchar* text = g_variant_print(value, FALSE);
        parsed.properties[key] = text;
        g_free(text);
        g_variant_unref(value);
    }
    g_variant_iter_init(&iter, children);
    GVariant* child = nullptr;
    while (g_variant_iter_next(&iter, "v", &child)) {
        parsed.children.push_back(parseLayout(child));
        g_variant_unref(child);
    }
    g_variant_unref(properties);
    g_variant_unref(children);
    return parsed;
}

std::string variantText(GVariant* value) {
    if (!value) return "<none>";
    gchar* text = g_variant_print(value, FALSE);
    std::string result = text;
    g_free(text);
    g_variant_unref(value);
    return result;
}

// A small icon theme in a temporary folder: "Test" inherits hicolor.
class FakeIconThemes {
  public:
    FakeIconThemes() {
        root_ = fs::temp_directory_path() / ("varnelo-tray-icons-" + std::to_string(getpid()));
        fs::remove_all(root_);
        writeTheme("Test", "Inherits=hicolor\nDirectories=16x16/apps,scalable/status\n");
        writeTheme("hicolor", "Directories=16x16/apps\n");
        touch("Test/16x16/apps/keyboard.png");
        touch("Test/scalable/status/keyboard-symbolic.svg");
        touch("hicolor/16x16/apps/metronome.png");
    }
    ~FakeIconThemes() { fs::remove_all(root_); }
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
    void touch(const std::string& file) {
        fs::create_directories((root_ / file).parent_path());
        std::ofstream(root_ / file) << "x";
    }
    fs::path root_;
};

class DbusTrayTest : public ::testing::Test {
  protected:
    DbusTrayTest() : tray_(tray::DbusTrayOptions{"varnelo", icons_.options()}) {}

    // An entry the user can choose (one without an action shows greyed).
    std::shared_ptr<tray::MenuItem> item(const std::string& title) {
        auto made = tray_.makeMenuItem();
        made->setTitle(title);
        made->setAction([] {});
        return made;
    }

    LayoutNode layoutOf(const std::string& busName) {
        std::string error;
        GVariant* reply =
            client_.call(busName, tray::DbusTray::menuObjectPath, kMenuInterface, "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), &error);
        EXPECT_NE(reply, nullptr) << error;
        if (!reply) return {};
        guint revision = 0;
        GVariant* root = nullptr;
        g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
        LayoutNode parsed = parseLayout(root);
        g_variant_unref(root);
        g_variant_unref(reply);
        return parsed;
    }

    void click(const std::string& busName, int id) {
        std::string error;
        GVariant* reply = client_.call(
            busName, tray::DbusTray::menuObjectPath, kMenuInterface, "Event",
            g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), &error);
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
    EXPECT_EQ(read("Id"), "'varnelo'");
    EXPECT_EQ(read("Category"), "'ApplicationStatus'");
    EXPECT_EQ(read("Status"), "'Active'");
    EXPECT_EQ(read("ItemIsMenu"), "true");
    EXPECT_EQ(read("Menu"), "'/MenuBar'");
    EXPECT_EQ(read("Title"), "'Typing_Jam'");
    EXPECT_EQ(read("XAyatanaLabel"), "'Typing_Jam'");
    EXPECT_EQ(read("ToolTip"), "('', [], 'Typing_Jam', '')");
    // A new item has no image yet.
    EXPECT_EQ(read("IconName"), "''");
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

    menu->insertItem(clicks, 0);
    menu->insertItem(quit, 1);
    menu->insertItem(sound, 1);
    menu->insertItem(tray_.makeSeparatorItem(), 2);
    menu->insertItem(mixed, 1);

    auto root = layoutOf(*tray::DbusTray::busNameOf(*status));
    ASSERT_EQ(root.children.size(), 5u);
    using Props = std::map<std::string, std::string>;
    EXPECT_EQ(
        root.children[0].properties,
        (Props{{"label", "'Clicks__on'"}, {"toggle-type", "'checkmark'"}, {"toggle-state", "1"}}));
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
    EXPECT_EQ(submenu[1].children[0].properties, (Props{{"label", "'Deep'"}}));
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
    EXPECT_TRUE(layoutOf(busName).children[0].properties.count("children-display") == 0);
}

TEST_F(DbusTrayTest, MenuChangeSignalsReachThePanelUnderTheItemsName) {
    auto status = tray_.makeStatusItem();
    auto menu = tray_.makeMenu();
    status->setMenu(menu);
    auto busName = *tray::DbusTray::busNameOf(*status);
    layoutOf(busName);  // the menu is served by now
    std::vector<std::string> signals;
    guint subscription = g_dbus_connection_signal_subscribe(
        client_.connection(), busName.c_str(), kMenuInterface, nullptr,
        tray::DbusTray::menuObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
           GVariant* parameters, gpointer data) {
            gchar* text = g_variant_print(parameters, FALSE);
            static_cast<std::vector<std::string>*>(data)->push_back(std::string(signal) + " " +
                                                                    text);
            g_free(text);
        },
        &signals, nullptr);
    client_.nameHasOwner(busName);  // the match rule is in place once this returns

    auto entry = item("Soft");
    menu->insertItem(entry, 0);
    ASSERT_TRUE(runUntil([&] {
        return std::any_of(signals.begin(), signals.end(),
                           [](const std::string& s) { return s.find("LayoutUpdated") == 0; });
    }));

    // A panel reads the new layout; from then on the entry's changes are
    // sent to it as they happen.
    layoutOf(busName);
    signals.clear();
    entry->setTitle("Loud");
    ASSERT_TRUE(runUntil([&] {
        return std::any_of(signals.begin(), signals.end(), [](const std::string& s) {
            return s.find("ItemsPropertiesUpdated") == 0;
        });
    }));
    bool sawLabel = false;
    for (const auto& s : signals) sawLabel |= s.find("'Loud'") != std::string::npos;
    EXPECT_TRUE(sawLabel);
    g_dbus_connection_signal_unsubscribe(client_.connection(), subscription);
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
    int id = layoutOf(busName).children.at(1).id;

    click(busName, id);
    ASSERT_TRUE(runUntil([&] { return presses == 1; }));
    click(busName, id);
    ASSERT_TRUE(runUntil([&] { return presses == 2; }));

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
    auto note = tray_.makeMenuItem();
    note->setTitle("No keyboard access");
    auto sound = tray_.makeMenuItem();
    sound->setTitle("Sound");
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
    EXPECT_FALSE(line->isEnabled());

    // Enabling follows the action and the submenu as they come and go.
    note->setAction([] {});
    sound->setSubmenu(nullptr);
    root = layoutOf(busName);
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
    quit->setAction([&] {
        ran = true;
        menu->removeItem(quit);
        quit.reset();
    });
    auto busName = *tray::DbusTray::busNameOf(*status);
    click(busName, layoutOf(busName).children.at(0).id);
    ASSERT_TRUE(runUntil([&] { return ran; }));
    EXPECT_TRUE(layoutOf(busName).children.empty());
}

// Owns org.kde.StatusNotifierWatcher on a connection of its own and notes
// every registration, as a panel's watcher does.
class FakeWatcher {
  public:
    explicit FakeWatcher(BusClient& client) : client_(client) {
        static const char* xml =
            "<node><interface name='org.kde.StatusNotifierWatcher'>"
            "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' "
            "direction='in'/></method>"
            "</interface></node>";
        info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
                const char* service = nullptr;
                g_variant_get(parameters, "(&s)", &service);
                static_cast<FakeWatcher*>(self)->registered.emplace_back(service);
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr,
            nullptr,
            {}};
        registration_ = g_dbus_connection_register_object(
            client_.connection(), "/StatusNotifierWatcher", info_->interfaces[0], &vtable, this,
            nullptr, nullptr);
    }
    ~FakeWatcher() {
        g_dbus_connection_unregister_object(client_.connection(), registration_);
        g_dbus_node_info_unref(info_);
    }
    void appear() {
        nameCall("RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u));
    }
    void vanish() {
        nameCall("ReleaseName", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"));
    }

    std::vector<std::string> registered;

  private:
    void nameCall(const char* method, GVariant* parameters) {
        GVariant* reply = client_.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, parameters);
        ASSERT_NE(reply, nullptr);
        g_variant_unref(reply);
    }
    BusClient& client_;
    GDBusNodeInfo* info_;
    guint registration_;
};

TEST_F(DbusTrayTest, AWatcherThatAppearsLaterGetsTheItemAndAgainAfterItRestarts) {
    auto status = tray_.makeStatusItem();
    auto busName = *tray::DbusTray::busNameOf(*status);
    runFor(50ms);

    BusClient panel;
    FakeWatcher watcher(panel);
    watcher.appear();
    ASSERT_TRUE(runUntil([&] { return watcher.registered.size() == 1; }));
    EXPECT_EQ(watcher.registered[0], busName);

    watcher.vanish();
    runFor(50ms);
    watcher.appear();
    ASSERT_TRUE(runUntil([&] { return watcher.registered.size() == 2; }));
    EXPECT_EQ(watcher.registered[1], busName);
}

TEST_F(DbusTrayTest, ATitleChangeSignalsTheNewTitleAndTheNewLabel) {
    auto status = tray_.makeStatusItem();
    auto busName = *tray::DbusTray::busNameOf(*status);
    std::vector<std::string> signals;
    guint subscription = g_dbus_connection_signal_subscribe(
        client_.connection(), busName.c_str(), kItemInterface, nullptr, kItemPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
           GVariant* parameters, gpointer data) {
            gchar* text = g_variant_print(parameters, FALSE);
            static_cast<std::vector<std::string>*>(data)->push_back(std::string(signal) + " " +
                                                                    text);
            g_free(text);
        },
        &signals, nullptr);
    client_.nameHasOwner(busName);  // the match rule is in place once this returns

    status->button()->setTitle("42 wpm");
    ASSERT_TRUE(runUntil([&] { return signals.size() >= 3; }));
    EXPECT_EQ(signals, (std::vector<std::string>{"NewTitle ()", "NewToolTip ()",
                                                 "XAyatanaNewLabel ('42 wpm', '')"}));

    signals.clear();
    status->button()->setTitle("42 wpm");  // unchanged: nothing to say
    status->button()->setTitle(std::nullopt);
    ASSERT_TRUE(runUntil([&] { return signals.size() >= 3; }));
    EXPECT_EQ(signals.back(), "XAyatanaNewLabel ('', '')");
    g_dbus_connection_signal_unsubscribe(client_.connection(), subscription);
}

TEST_F(DbusTrayTest, TwoItemsOwnTwoNamesAndReleasingOneFreesOnlyItsName) {
    auto first = tray_.makeStatusItem();
    auto second = tray_.makeStatusItem();
    auto firstName = *tray::DbusTray::busNameOf(*first);
    auto secondName = *tray::DbusTray::busNameOf(*second);
    EXPECT_NE(firstName, secondName);
    first->button()->setTitle("one");
    second->button()->setTitle("two");
    EXPECT_EQ(variantText(client_.property(firstName, kItemPath, kItemInterface, "Title")),
              "'one'");
    EXPECT_EQ(variantText(client_.property(secondName, kItemPath, kItemInterface, "Title")),
              "'two'");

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
    EXPECT_EQ(iconName(), "'keyboard-symbolic'");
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
    EXPECT_EQ(holder->submenu(), nullptr);

    auto entry = item("Entry");
    menu->insertItem(entry, 0);
    auto other = tray_.makeMenu();
    other->insertItem(entry, 0);  // already in a menu: refused
    EXPECT_EQ(other->numberOfItems(), 0);

    // An index past the end goes to the end instead of faulting.
    menu->insertItem(item("Late"), 7);
    auto items = menu->items();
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
    bottom->setSubmenu(loose);
    EXPECT_EQ(bottom->submenu(), nullptr);

    auto top = item("Top");
    auto topMenu = tray_.makeMenu();
    top->setSubmenu(topMenu);
    auto below = item("Below");
    topMenu->insertItem(below, 0);
    auto belowMenu = tray_.makeMenu();
    below->setSubmenu(belowMenu);
    belowMenu->insertItem(top, 0);
    EXPECT_EQ(belowMenu->numberOfItems(), 0);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new varnelo::test::PrivateSessionBus);
    return RUN_ALL_TESTS();
}
