// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A test double of the tray layer for unit tests of what drives it (the
// menu-bar components): everything in memory, every call that matters
// recorded, and the faults the real status bar would raise on (an index
// outside the menu, an item in two menus, a menu with two owners) reported
// as test failures instead of being quietly corrected.
//
// Link the target `varnelo_fake_tray`. Thread: the test's thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/tray/tray.h"

namespace varnelo::test {

namespace tray = varnelo::platform::tray;

class FakeMenu;

class FakeMenuItem final : public tray::MenuItem {
  public:
    explicit FakeMenuItem(bool separator) : separator_(separator) {}

    bool isSeparatorItem() const override { return separator_; }
    std::optional<std::string> title() const override { return title_; }
    void setTitle(std::optional<std::string> title) override { title_ = std::move(title); }
    std::optional<tray::SymbolImage> image() const override { return image_; }
    void setImage(std::optional<tray::SymbolImage> image) override { image_ = std::move(image); }
    std::optional<std::string> keyEquivalent() const override { return key_; }
    void setKeyEquivalent(std::optional<std::string> key) override { key_ = std::move(key); }
    std::uint64_t keyEquivalentModifierMask() const override { return mask_; }
    void setKeyEquivalentModifierMask(std::uint64_t mask) override { mask_ = mask; }
    std::int64_t state() const override { return state_; }
    void setState(std::int64_t state) override { state_ = state; }
    std::shared_ptr<tray::Menu> submenu() const override { return submenu_; }
    // Defined below FakeMenu, because the casts in its body need that class complete. The inline
    // given here covers the later definition too, so several test files can include this header
    // and still link.
    inline void setSubmenu(std::shared_ptr<tray::Menu> submenu) override;
    bool hasAction() const override { return static_cast<bool>(action_); }
    void setAction(Action action) override { action_ = std::move(action); }
    // Computed on each call, with no flag stored: an entry with an action or a submenu is enabled,
    // and it stops being so once both are gone.
    bool isEnabled() const override { return !separator_ && (action_ || submenu_); }

    // What the user's choice of the entry does: the action, if one is set.
    void choose() {
        // Runs a copy, so an action that calls setAction on this same entry, or drops the last
        // reference to it, does not destroy the function while it is running.
        Action action = action_;
        if (action) action();
    }

    // The menu that holds this item, null while it is in none. It does not keep the menu alive.
    FakeMenu* parentMenu = nullptr;

  private:
    bool separator_;
    std::optional<std::string> title_;
    std::optional<tray::SymbolImage> image_;
    std::optional<std::string> key_;
    std::uint64_t mask_ = tray::modifier::command;  // as a new item has it
    std::int64_t state_ = tray::control_state::off;
    std::shared_ptr<tray::Menu> submenu_;
    Action action_;
};

class FakeMenu final : public tray::Menu {
  public:
    void insertItem(std::shared_ptr<tray::MenuItem> item, std::int64_t index) override {
        // A null item and an item of another class both come out of the cast as null, so the next
        // check catches either.
        auto fake = std::dynamic_pointer_cast<FakeMenuItem>(item);
        ASSERT_TRUE(fake) << "an item of another tray";
        ASSERT_EQ(fake->parentMenu, nullptr) << "the item is already in a menu";
        ASSERT_GE(index, 0) << "insertItem index below the menu";
        // An index equal to the count appends: a menu of two items takes 0, 1 or 2.
        ASSERT_LE(index, numberOfItems()) << "insertItem index past the end of the menu";
        // Has to come before the insertion, which moves from fake and leaves it null.
        fake->parentMenu = this;
        items_.insert(items_.begin() + index, std::move(fake));
    }
    void removeItem(const std::shared_ptr<tray::MenuItem>& item) override {
        auto it = std::find(items_.begin(), items_.end(), item);
        // An item that is not in this menu is ignored without a failure, and removals stays as it
        // was.
        if (it == items_.end()) return;
        (*it)->parentMenu = nullptr;
        // This may drop the last reference to the item and it invalidates the iterator, so
        // parentMenu is cleared first.
        items_.erase(it);
        ++removals;
    }
    void itemChanged(const std::shared_ptr<tray::MenuItem>& item) override {
        changed.push_back(item.get());
    }
    std::int64_t numberOfItems() const override { return static_cast<std::int64_t>(items_.size()); }
    std::vector<std::shared_ptr<tray::MenuItem>> items() const override {
        return {items_.begin(), items_.end()};
    }

    // Addresses to compare with, not to follow: an entry here does not keep its item alive.
    std::vector<const tray::MenuItem*> changed;  // every itemChanged, in call order
    int removals = 0;
    // The status item or menu entry this menu is attached to, null while it is free. It is untyped
    // because either class can be the owner, and the checks just compare it with null.
    const void* owner = nullptr;

  private:
    std::vector<std::shared_ptr<FakeMenuItem>> items_;
};

void FakeMenuItem::setSubmenu(std::shared_ptr<tray::Menu> submenu) {
    if (submenu == submenu_) return;
    // Frees the menu being replaced, so that it can be given to another owner afterwards. A null
    // submenu does this and then simply clears the field.
    if (auto* old = dynamic_cast<FakeMenu*>(submenu_.get())) old->owner = nullptr;
    if (auto* menu = dynamic_cast<FakeMenu*>(submenu.get())) {
        ASSERT_EQ(menu->owner, nullptr) << "the menu already belongs to another owner";
        menu->owner = this;
    }
    submenu_ = std::move(submenu);
}

// Plays both the status item and its button, so an image or title set through button() lands in
// this object, and the pointer button() returns is good only while the status item lives.
class FakeStatusItem final : public tray::StatusItem, public tray::StatusBarButton {
  public:
    tray::StatusBarButton* button() override { return hasButton ? this : nullptr; }
    std::shared_ptr<tray::Menu> menu() const override { return menu_; }
    void setMenu(std::shared_ptr<tray::Menu> menu) override {
        // Releasing the old menu before the check lets the same menu be set twice: its owner goes
        // to null and then back to this item.
        if (auto* old = dynamic_cast<FakeMenu*>(menu_.get())) old->owner = nullptr;
        if (auto* fresh = dynamic_cast<FakeMenu*>(menu.get())) {
            ASSERT_EQ(fresh->owner, nullptr) << "the menu already belongs to another owner";
            fresh->owner = this;
        }
        menu_ = std::move(menu);
    }
    std::optional<tray::SymbolImage> image() const override { return image_; }
    void setImage(std::optional<tray::SymbolImage> image) override { image_ = std::move(image); }
    std::optional<std::string> title() const override { return title_; }
    void setTitle(std::optional<std::string> title) override { title_ = std::move(title); }

    // A status item can come without a button; tests switch it off.
    bool hasButton = true;

  private:
    std::shared_ptr<tray::Menu> menu_;
    std::optional<tray::SymbolImage> image_;
    std::optional<std::string> title_;
};

class FakeTray final : public tray::TrayPlatform {
  public:
    std::shared_ptr<tray::StatusItem> makeStatusItem() override {
        auto item = std::make_shared<FakeStatusItem>();
        // Kept as a weak reference, so the caller alone decides how long the item lives. Entries
        // stay in creation order, and one whose item is gone locks to null.
        statusItems.push_back(item);
        return item;
    }
    std::shared_ptr<tray::Menu> makeMenu() override { return std::make_shared<FakeMenu>(); }
    std::shared_ptr<tray::MenuItem> makeMenuItem() override {
        return std::make_shared<FakeMenuItem>(false);
    }
    std::shared_ptr<tray::MenuItem> makeSeparatorItem() override {
        return std::make_shared<FakeMenuItem>(true);
    }
    std::optional<tray::SymbolImage> imageWithSystemSymbolName(
        const std::optional<std::string>& name) override {
        // An absent name and a name outside symbols both give no image; a test adds to symbols to
        // make further names resolve.
        if (!name || !symbols.count(*name)) return std::nullopt;
        return tray::SymbolImage{*name, false};
    }

    // The symbol names that "exist".
    std::set<std::string> symbols{"keyboard", "music.note"};
    // Every status item made, while it lives.
    std::vector<std::weak_ptr<FakeStatusItem>> statusItems;
};

}  // namespace varnelo::test
