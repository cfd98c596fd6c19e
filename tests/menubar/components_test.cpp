// SPDX-License-Identifier: GPL-3.0-or-later
// The three menu components against the tray double: what reaches the
// status item, its menu and the menu items as the host assigns properties
// and changes children. The double fails a test wherever the real status
// bar would fault (an index past the end of a menu, an item in two menus).

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/component_manager.h"
#include "host/value.h"
#include "menubar/menu_bar_extra_item.h"
#include "menubar/menu_bar_extra_separator.h"
#include "menubar/menu_bar_extra_view.h"
#include "menubar/tray_platform.h"
#include "tests/platform/tray/fake_tray.h"

namespace {

using varnelo::host::ComponentEvent;
using varnelo::host::ComponentManager;
using varnelo::host::ComponentView;
using varnelo::host::Value;
using varnelo::menubar::MenuBarExtraItem;
using varnelo::menubar::MenuBarExtraItemViewManager;
using varnelo::menubar::MenuBarExtraSeparator;
using varnelo::menubar::MenuBarExtraSeparatorViewManager;
using varnelo::menubar::MenuBarExtraView;
using varnelo::menubar::MenubarExtraViewManager;
using varnelo::test::FakeMenu;
using varnelo::test::FakeMenuItem;
using varnelo::test::FakeStatusItem;
using varnelo::test::FakeTray;
namespace tray = varnelo::platform::tray;

// Flattens one level of a menu into strings in menu order, so that a single vector comparison
// checks count, order and kind of entry. Submenus are not followed; a test reads them with a call
// of their own.
std::vector<std::string> titlesOf(const tray::Menu& menu) {
    std::vector<std::string> titles;
    for (const auto& item : menu.items())
        titles.push_back(item->isSeparatorItem() ? "---" : item->title().value_or("(none)"));
    return titles;
}

// Each test gets a fresh tray double, one manager per component and an empty list of sent events.
// Views come from the small factories below, and property changes go through assign, so a test
// drives a component by the same two steps as the host: set the values, then announce the names.
class MenuComponents : public ::testing::Test {
  protected:
    // Member initialisers run before this body, so tray_ already holds the double when it is
    // installed. The managers exist by then too, but their views are made later, in the tests, and
    // so end up on the double.
    MenuComponents() { varnelo::menubar::setSharedTrayPlatformForTesting(tray_); }
    // Takes this fixture's double out of the shared slot, so that a later test cannot add its
    // items to it.
    ~MenuComponents() override { varnelo::menubar::setSharedTrayPlatformForTesting(nullptr); }

    // What the host does with a batch of property changes: assign each
    // through the manager's declaration (absent values clear), then tell
    // the view which names changed.
    static void assign(const ComponentManager& manager, ComponentView& view,
                       const Value::Object& props) {
        // Collects the names while the values go in; the view hears of them once, after the loop.
        std::set<std::string> changed;
        for (const auto& entry : props) {
            // Named, not bound: lambdas cannot capture a structured binding
            // in every compiler the tree is checked with.
            const std::string& name = entry.first;
            // Bound once, so that begin, end and the iterator that is found all belong to the same
            // sequence.
            const auto& declared = manager.properties();
            auto property = std::find_if(declared.begin(), declared.end(),
                                         [&](const auto& p) { return p.name == name; });
            // A failed ASSERT returns from this helper, not from the test that called it: the
            // remaining properties and the propsDidChange call are skipped, and the test goes on
            // with a recorded failure.
            ASSERT_NE(property, declared.end()) << "no property " << name;
            property->assign(view, entry.second);
            changed.insert(name);
        }
        // Comes after the whole batch, so a view that reacts to one name already sees the new
        // values of the others.
        view.propsDidChange(changed);
    }

    // The cast is unchecked and relies on the manager's view() making exactly this type;
    // separator() below relies on the same.
    std::shared_ptr<MenuBarExtraView> statusItem() {
        return std::static_pointer_cast<MenuBarExtraView>(statusManager_.view());
    }
    // Builds the view directly instead of through itemManager_.view(), because the test needs its
    // own event callback: each event the item sends is moved into sent. The callback captures the
    // fixture, which outlives the items since they are locals of the test body. The title then
    // goes through the normal property path.
    std::shared_ptr<MenuBarExtraItem> item(const std::string& title) {
        auto made = std::make_shared<MenuBarExtraItem>(
            [this](std::unique_ptr<ComponentEvent> e) { sent.push_back(std::move(e)); }, tray_);
        assign(itemManager_, *made, {{"title", Value(title)}});
        return made;
    }
    std::shared_ptr<MenuBarExtraSeparator> separator() {
        return std::static_pointer_cast<MenuBarExtraSeparator>(separatorManager_.view());
    }
    // This overload and the next pick the manager from the view's type, so a test cannot pair a
    // view with the wrong property declarations.
    void assign(MenuBarExtraView& view, const Value::Object& props) {
        assign(statusManager_, view, props);
    }
    void assign(MenuBarExtraItem& view, const Value::Object& props) {
        assign(itemManager_, view, props);
    }

    // Casting to a reference throws std::bad_cast if the object is not the double, so a view on
    // another platform fails the test at once instead of being misread.
    static FakeStatusItem& fake(const MenuBarExtraView& view) {
        return dynamic_cast<FakeStatusItem&>(*view.statusBarItem());
    }
    static FakeMenuItem& fake(const MenuBarExtraItem& view) {
        return dynamic_cast<FakeMenuItem&>(*view.menuItem());
    }

    std::shared_ptr<FakeTray> tray_ = std::make_shared<FakeTray>();
    MenubarExtraViewManager statusManager_;
    MenuBarExtraItemViewManager itemManager_;
    MenuBarExtraSeparatorViewManager separatorManager_;
    // Owns the events in the order they were sent, from all items made by item().
    std::vector<std::unique_ptr<ComponentEvent>> sent;
};

// Joins name and type as "name:type" and compares vectors, so a changed order fails as well as a
// missing entry. The two NS type names must match the names the value conversions are registered
// under, or the assignment finds no conversion.
TEST_F(MenuComponents, ManagersDeclareTheirComponentsAndPropertiesInOrder) {
    auto declared = [](const ComponentManager& m) {
        std::vector<std::string> out;
        for (const auto& p : m.properties()) out.push_back(p.name + ":" + p.typeName);
        return out;
    };
    EXPECT_EQ(statusManager_.componentName(), "MenubarExtraView");
    EXPECT_EQ(declared(statusManager_), (std::vector<std::string>{"icon:string", "title:string"}));
    EXPECT_EQ(itemManager_.componentName(), "MenuBarExtraItemView");
    EXPECT_EQ(
        declared(itemManager_),
        (std::vector<std::string>{"title:string", "icon:string", "keyEquivalent:string",
                                  "keyEquivalentModifierMask:NSEventModifierFlags",
                                  "controlState:NSControlStateValue", "onItemPress:directEvent"}));
    EXPECT_EQ(separatorManager_.componentName(), "MenuBarExtraSeparatorView");
    EXPECT_TRUE(separatorManager_.properties().empty());
}

// The double keeps weak references to its status items, so the views decide how long an item
// lives. That is what lets the last check prove that releasing the component removes its item.
TEST_F(MenuComponents, AStatusItemIsInThePanelAtOnceEmptyAndWithItsOwnMenu) {
    auto status = statusItem();
    ASSERT_EQ(tray_->statusItems.size(), 1u);
    EXPECT_EQ(tray_->statusItems[0].lock().get(), &fake(*status));
    EXPECT_EQ(fake(*status).image(), std::nullopt);
    EXPECT_EQ(fake(*status).title(), std::nullopt);
    EXPECT_EQ(status->statusBarItem()->menu(), status->rootMenu());
    EXPECT_EQ(status->rootMenu()->numberOfItems(), 0);

    // A second component is a second item; releasing one takes it away.
    auto other = statusItem();
    EXPECT_NE(other->statusBarItem(), status->statusBarItem());
    other.reset();
    // The slot stays in the list after the item has gone, so index 1 can still be read and is
    // merely expired.
    EXPECT_TRUE(tray_->statusItems[1].expired());
}

TEST_F(MenuComponents, TheStatusButtonShowsATemplateSymbolAndTheTitle) {
    auto status = statusItem();
    assign(*status, {{"icon", Value("keyboard")}, {"title", Value("Varnelo")}});
    // The second field marks a template image. It is true for the status button and false for the
    // image of a menu item, as the test of copied settings shows.
    EXPECT_EQ(fake(*status).image(), (tray::SymbolImage{"keyboard", true}));
    EXPECT_EQ(fake(*status).title(), "Varnelo");

    assign(*status, {{"icon", Value("music.note")}});
    EXPECT_EQ(fake(*status).image(), (tray::SymbolImage{"music.note", true}));
    EXPECT_EQ(fake(*status).title(), "Varnelo");  // not named, not touched
    // An unknown symbol must clear the image, not leave "music.note" standing; an absent title
    // clears the text in the same way.
    assign(*status, {{"icon", Value("no.such.symbol")}, {"title", Value()}});
    EXPECT_EQ(fake(*status).image(), std::nullopt);
    EXPECT_EQ(fake(*status).title(), std::nullopt);

    // Without a button there is nothing to show, and nothing breaks.
    fake(*status).hasButton = false;
    // Image and title are both empty from the step before, so finding them still empty shows that
    // neither new value was written.
    assign(*status, {{"icon", Value("keyboard")}, {"title", Value("Hidden")}});
    EXPECT_EQ(fake(*status).image(), std::nullopt);
    EXPECT_EQ(fake(*status).title(), std::nullopt);
}

TEST_F(MenuComponents, EntriesTakeTheirIndexInTheMenuAndLeaveExactlyTheirItem) {
    auto status = statusItem();
    auto a = item("A"), b = item("B"), c = item("C"), d = item("D");
    status->insertChild(*a, 0);
    status->insertChild(*b, 1);
    status->insertChild(*c, 2);
    // D goes in at 1, between A and B, and pushes B to 2 and C to 3.
    status->insertChild(*d, 1);
    EXPECT_EQ(titlesOf(*status->rootMenu()), (std::vector<std::string>{"A", "D", "B", "C"}));

    auto& menu = dynamic_cast<FakeMenu&>(*status->rootMenu());
    // Only B's item may go, with the order of the others kept. The removal count of 1 and the
    // child list of 3 show that the menu and the host's children stay in step.
    status->removeChild(*b);
    EXPECT_EQ(titlesOf(menu), (std::vector<std::string>{"A", "D", "C"}));
    EXPECT_EQ(menu.removals, 1);
    EXPECT_EQ(status->children().size(), 3u);

    // A child that is no entry leaves the menu as it is, coming and going.
    auto plain = std::make_shared<ComponentView>();
    // Index 3 is the end of the child list, which holds A, D and C at this point.
    status->insertChild(*plain, 3);
    status->removeChild(*plain);
    EXPECT_EQ(titlesOf(menu), (std::vector<std::string>{"A", "D", "C"}));
    EXPECT_EQ(menu.removals, 1);
}

// The double records each item it is told about, and the record grows from call to call. The
// separator counts as an entry, while the plain view has no menu item and must not appear.
TEST_F(MenuComponents, ChildrenDidChangeTellsTheMenuAboutEveryEntryInChildOrder) {
    auto status = statusItem();
    auto a = item("A"), b = item("B");
    auto line = separator();
    auto plain = std::make_shared<ComponentView>();
    status->insertChild(*a, 0);
    status->insertChild(*line, 1);
    status->insertChild(*b, 2);
    status->insertChild(*plain, 3);
    auto& menu = dynamic_cast<FakeMenu&>(*status->rootMenu());

    status->childrenDidChange();
    std::vector<const tray::MenuItem*> round{a->getItem().get(), line->getItem().get(),
                                             b->getItem().get()};
    EXPECT_EQ(menu.changed, round);
    status->childrenDidChange();
    round.insert(round.end(), round.begin(), round.end());
    EXPECT_EQ(menu.changed, round);
}

// A status item is a component in its own right even as a child: it keeps its own place in the
// panel, hence two status items, and its entries go to its own menu. The outer one holds it as a
// child without showing anything for it.
TEST_F(MenuComponents, AStatusItemNestedInAnotherAddsNothingToTheOuterMenu) {
    auto outer = statusItem();
    auto inner = statusItem();
    auto entry = item("Inner entry");
    outer->insertChild(*inner, 0);
    inner->insertChild(*entry, 0);
    EXPECT_EQ(outer->rootMenu()->numberOfItems(), 0);
    EXPECT_EQ(titlesOf(*inner->rootMenu()), (std::vector<std::string>{"Inner entry"}));
    EXPECT_EQ(tray_->statusItems.size(), 2u);
}

// A child that is no entry standing before entries makes their indices run
// past the end of the menu; they go after the entries before them instead.
TEST_F(MenuComponents, AnIndexPastTheEndOfAMenuCountsOnlyTheEntriesBeforeIt) {
    auto status = statusItem();
    auto nested = statusItem();
    auto a = item("A"), b = item("B");
    status->insertChild(*nested, 0);
    // A has child index 1 while the menu holds 0 items, so it lands at 0. B then has child index 2
    // with 1 item there and lands at 1.
    status->insertChild(*a, 1);
    status->insertChild(*b, 2);
    EXPECT_EQ(titlesOf(*status->rootMenu()), (std::vector<std::string>{"A", "B"}));

    auto parent = item("Parent");
    auto plain = std::make_shared<ComponentView>();
    auto x = item("X"), y = item("Y");
    // The same rule holds for the submenu of an item: X and Y have child indices 1 and 2 but take
    // menu positions 0 and 1.
    parent->insertChild(*plain, 0);
    parent->insertChild(*x, 1);
    parent->insertChild(*y, 2);
    ASSERT_NE(parent->menuItem()->submenu(), nullptr);
    EXPECT_EQ(titlesOf(*parent->menuItem()->submenu()), (std::vector<std::string>{"X", "Y"}));
}

TEST_F(MenuComponents, AnItemCopiesEachChangedSettingToItsMenuItem) {
    auto quit = item("Quit");
    auto& menuItem = fake(*quit);
    EXPECT_EQ(menuItem.title(), "Quit");
    // Unapplied settings keep a new item's: the command modifier, no check.
    EXPECT_EQ(menuItem.keyEquivalentModifierMask(), tray::modifier::command);
    EXPECT_EQ(menuItem.state(), tray::control_state::off);

    // The script names modifiers and states by upper-case strings; the manager's declaration
    // converts them before the view copies them to its menu item.
    assign(*quit, {{"icon", Value("keyboard")},
                   {"keyEquivalent", Value("q")},
                   {"keyEquivalentModifierMask", Value("OPTION")},
                   {"controlState", Value("ON")}});
    EXPECT_EQ(menuItem.image(), (tray::SymbolImage{"keyboard", false}));
    EXPECT_EQ(menuItem.keyEquivalent(), "q");
    EXPECT_EQ(menuItem.keyEquivalentModifierMask(), tray::modifier::option);
    EXPECT_EQ(menuItem.state(), tray::control_state::on);

    // The new modifier replaces the old one: the mask is shift alone, not option and shift
    // together. An unknown symbol removes the keyboard image.
    assign(*quit, {{"keyEquivalentModifierMask", Value("SHIFT")},
                   {"controlState", Value("MIXED")},
                   {"icon", Value("no.such.symbol")}});
    EXPECT_EQ(menuItem.keyEquivalentModifierMask(), tray::modifier::shift);
    EXPECT_EQ(menuItem.state(), tray::control_state::mixed);
    EXPECT_EQ(menuItem.image(), std::nullopt);

    // Cleared by the script: the host assigns the initial values.
    assign(*quit, {{"keyEquivalentModifierMask", Value()},
                   {"controlState", Value()},
                   {"title", Value()},
                   {"keyEquivalent", Value()}});
    // Clearing differs from both other cases. An item whose mask was never set has command, and
    // converting an absent value gives command and mixed, but a cleared property goes back to its
    // initial value, here 0 and off.
    EXPECT_EQ(menuItem.keyEquivalentModifierMask(), 0u);
    EXPECT_EQ(menuItem.state(), tray::control_state::off);
    EXPECT_EQ(menuItem.title(), std::nullopt);
    EXPECT_EQ(menuItem.keyEquivalent(), std::nullopt);
}

// The handler property carries a boolean, not a function: true means that the script listens.
// Action and enabled state follow it, and every choice made while it is set must produce an event
// of its own.
TEST_F(MenuComponents, EachChoiceSendsOnePressEventOnlyWhileTheScriptHasAHandler) {
    auto entry = item("Soft");
    auto& menuItem = fake(*entry);
    EXPECT_FALSE(menuItem.hasAction());
    EXPECT_FALSE(menuItem.isEnabled());  // greyed, as a line of information
    menuItem.choose();
    EXPECT_TRUE(sent.empty());

    assign(*entry, {{"onItemPress", Value(true)}});
    EXPECT_TRUE(menuItem.isEnabled());
    menuItem.choose();
    ASSERT_EQ(sent.size(), 1u);
    menuItem.choose();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& event : sent) {
        EXPECT_EQ(event->eventName(), "onItemPress");
        EXPECT_EQ(event->viewTag(), entry->tag());
        // Two presses in a row are two separate choices, so they must not be merged into one on
        // the way to the script.
        EXPECT_FALSE(event->canCoalesce());
        // The event keeps its "on" name, while the arguments carry the view's tag and the "top"
        // form, the one normalizeEventName produces.
        EXPECT_EQ(event->arguments(), (Value::Array{Value(entry->tag()), Value("topItemPress")}));
    }

    // Other changes leave the handler alone; its removal ends the events.
    assign(*entry, {{"title", Value("Softer")}});
    EXPECT_TRUE(menuItem.hasAction());
    assign(*entry, {{"onItemPress", Value()}});
    EXPECT_FALSE(menuItem.hasAction());
    menuItem.choose();
    EXPECT_EQ(sent.size(), 2u);
}

TEST_F(MenuComponents, AReleasedItemsMenuItemNoLongerReachesIt) {
    auto status = statusItem();
    auto entry = item("Gone");
    assign(*entry, {{"onItemPress", Value(true)}});
    status->insertChild(*entry, 0);
    // Holds the menu item itself, so that it can still be chosen after its view has gone.
    auto menuItem = std::dynamic_pointer_cast<FakeMenuItem>(entry->getItem());
    // At teardown the host unlinks children from their parents without
    // the hooks, so an entry can go while its item is still in a menu.
    status->ComponentView::removeChild(*entry);
    // With the parent's link already undone, this drops the last reference to the view, whose item
    // stays in the menu. From here on the action must neither touch the view nor send an event.
    entry.reset();
    ASSERT_EQ(status->rootMenu()->numberOfItems(), 1);
    EXPECT_FALSE(menuItem->hasAction());
    menuItem->choose();
    EXPECT_TRUE(sent.empty());
}

TEST_F(MenuComponents, TheFirstChildMakesTheSubmenuAndTheLastEntryTakesItAway) {
    auto sound = item("Sound");
    auto soft = item("Soft"), bright = item("Bright");
    EXPECT_EQ(sound->menuItem()->submenu(), nullptr);
    sound->insertChild(*soft, 0);
    // Kept in a variable for two reasons: to show that the second child reuses this menu, and to
    // count its items after it has been detached.
    auto submenu = sound->menuItem()->submenu();
    ASSERT_NE(submenu, nullptr);
    sound->insertChild(*bright, 1);
    EXPECT_EQ(sound->menuItem()->submenu(), submenu);  // the same menu, not a new one
    EXPECT_EQ(titlesOf(*submenu), (std::vector<std::string>{"Soft", "Bright"}));
    // No handler is set here; an item without one is greyed unless it has a submenu to open.
    EXPECT_TRUE(fake(*sound).isEnabled());  // it opens its submenu

    sound->removeChild(*soft);
    EXPECT_EQ(sound->menuItem()->submenu(), submenu);
    sound->removeChild(*bright);
    EXPECT_EQ(sound->menuItem()->submenu(), nullptr);
    // The detached menu must be empty as well, since an item left in it could not be put into
    // another menu.
    EXPECT_EQ(submenu->numberOfItems(), 0);
}

// Any child creates the submenu, even one without a menu item, but it is dropped only when
// removing an entry empties it. Removing the plain view takes nothing out of the menu, so the
// empty submenu remains.
TEST_F(MenuComponents, AChildThatIsNoEntryLeavesAnEmptySubmenuBehind) {
    auto holder = item("Holder");
    auto plain = std::make_shared<ComponentView>();
    holder->insertChild(*plain, 0);
    ASSERT_NE(holder->menuItem()->submenu(), nullptr);
    holder->removeChild(*plain);
    ASSERT_NE(holder->menuItem()->submenu(), nullptr);
    EXPECT_EQ(holder->menuItem()->submenu()->numberOfItems(), 0);
}

TEST_F(MenuComponents, SeparatorsAndNestedItemsBuildAMenuOfTwoLevels) {
    auto status = statusItem();
    auto clicks = item("Clicks"), sound = item("Sound"), soft = item("Soft"), deep = item("Deep");
    auto line1 = separator(), line2 = separator();
    // Every separator needs an item of its own, because one item cannot stand in two places.
    EXPECT_NE(line1->getItem(), line2->getItem());
    EXPECT_TRUE(line1->getItem()->isSeparatorItem());
    // The tree is built leaves first, as the host creates a new subtree.
    soft->insertChild(*deep, 0);
    // Soft already has its submenu with Deep in it. The submenu hangs on Soft's menu item, so it
    // comes along when that item enters a menu.
    sound->insertChild(*soft, 0);
    status->insertChild(*clicks, 0);
    status->insertChild(*line1, 1);
    status->insertChild(*sound, 2);
    status->insertChild(*line2, 3);
    EXPECT_EQ(titlesOf(*status->rootMenu()),
              (std::vector<std::string>{"Clicks", "---", "Sound", "---"}));
    // Index 2 is Sound, after Clicks and the first separator.
    auto level2 = status->rootMenu()->items()[2]->submenu();
    ASSERT_NE(level2, nullptr);
    EXPECT_EQ(titlesOf(*level2), (std::vector<std::string>{"Soft"}));
    ASSERT_NE(level2->items()[0]->submenu(), nullptr);
    EXPECT_EQ(titlesOf(*level2->items()[0]->submenu()), (std::vector<std::string>{"Deep"}));
}

}  // namespace
