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
#include "tests/support/panel_client.h"
#include "tests/support/private_bus.h"

using namespace std::chrono_literals;
using varnelo::test::BusClient;
using varnelo::test::FakeWatcher;
using varnelo::test::LayoutNode;
using varnelo::test::SignalLog;
using varnelo::test::runFor;
using varnelo::test::runUntil;
using varnelo::test::variantText;
namespace tray = varnelo::platform::tray;
namespace fs = std::filesystem;

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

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
        return varnelo::test::menuLayout(client_, busName, tray::DbusTray::menuObjectPath);
    }

    void click(const std::string& busName, int id) {
        std::string error;
        GVariant* reply = varnelo::test::clickMenuEntry(
            client_, busName, tray::DbusTray::menuObjectPath, id, &error);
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
    SignalLog log(client_, busName, kMenuInterface, tray::DbusTray::menuObjectPath);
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
    SignalLog log(client_, busName, kItemInterface, kItemPath);
    std::vector<std::string>& signals = log.signals;

    status->button()->setTitle("42 wpm");
    ASSERT_TRUE(runUntil([&] { return signals.size() >= 3; }));
    EXPECT_EQ(signals, (std::vector<std::string>{"NewTitle ()", "NewToolTip ()",
                                                 "XAyatanaNewLabel ('42 wpm', '')"}));

    signals.clear();
    status->button()->setTitle("42 wpm");  // unchanged: nothing to say
    status->button()->setTitle(std::nullopt);
    ASSERT_TRUE(runUntil([&] { return signals.size() >= 3; }));
    EXPECT_EQ(signals.back(), "XAyatanaNewLabel ('', '')");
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
