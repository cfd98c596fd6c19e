// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Menus and menu items as DbusmenuMenuitem nodes. A menu's items are the
// children of its container node: its own node while it is a status item's
// menu (that node is then the served root) or no one's, and the owning
// item's node while it is that item's submenu.
//
// Thread: main thread only.

#include <libdbusmenu-glib/menuitem.h>

#include <memory>
#include <vector>

#include "platform/tray/detail/tray_context.h"
#include "platform/tray/tray.h"

namespace varnelo::platform::tray::detail {

class DbusMenu;

class DbusMenuItem final : public MenuItem {
  public:
    DbusMenuItem(std::shared_ptr<TrayContext> context, bool separator);
    ~DbusMenuItem() override;

    bool isSeparatorItem() const override { return separator_; }
    std::optional<std::string> title() const override { return title_; }
    void setTitle(std::optional<std::string> title) override;
    std::optional<SymbolImage> image() const override { return image_; }
    void setImage(std::optional<SymbolImage> image) override;
    std::optional<std::string> keyEquivalent() const override { return keyEquivalent_; }
    void setKeyEquivalent(std::optional<std::string> key) override;
    std::uint64_t keyEquivalentModifierMask() const override { return modifierMask_; }
    void setKeyEquivalentModifierMask(std::uint64_t mask) override;
    std::int64_t state() const override { return state_; }
    void setState(std::int64_t state) override;
    std::shared_ptr<Menu> submenu() const override;
    void setSubmenu(std::shared_ptr<Menu> submenu) override;
    bool hasAction() const override { return static_cast<bool>(action_); }
    void setAction(Action action) override;
    bool isEnabled() const override;

    DbusmenuMenuitem* node() const { return node_.get(); }
    // The menu this item is in, if any; kept by DbusMenu.
    DbusMenu* parentMenu = nullptr;

  private:
    static void onActivated(DbusmenuMenuitem* node, guint timestamp, gpointer self);
    void applyShortcut();
    void applyEnabled();

    std::shared_ptr<TrayContext> context_;
    bool separator_;
    GObjectPtr<DbusmenuMenuitem> node_;
    gulong activatedHandler_ = 0;

    std::optional<std::string> title_;
    std::optional<SymbolImage> image_;
    std::optional<std::string> keyEquivalent_;
    std::uint64_t modifierMask_ = modifier::command;
    std::int64_t state_ = control_state::off;
    std::shared_ptr<DbusMenu> submenu_;
    Action action_;
};

class DbusMenu final : public Menu {
  public:
    DbusMenu();
    ~DbusMenu() override;

    void insertItem(std::shared_ptr<MenuItem> item, std::int64_t index) override;
    void removeItem(const std::shared_ptr<MenuItem>& item) override;
    // Every setting reaches the bus when it is set, so there is nothing
    // left to publish here.
    void itemChanged(const std::shared_ptr<MenuItem>&) override {}
    std::int64_t numberOfItems() const override { return static_cast<std::int64_t>(items_.size()); }
    std::vector<std::shared_ptr<MenuItem>> items() const override;

    // A menu belongs to at most one owner (a status item or a menu item).
    // `attach` fails, with a log line, when another owner has it; the menu
    // then moves its items under `container` (null: keep its own node).
    bool attach(const void* owner, DbusmenuMenuitem* container);
    void detach(const void* owner);
    const void* owner() const { return owner_; }

    // The node that is served as the root while a status item owns it.
    DbusmenuMenuitem* ownNode() const { return ownNode_.get(); }

    // Whether `item` is this menu's owner or sits above it.
    bool isInsideOf(const DbusMenuItem* item) const;
    // Whether `item` is in this menu or anywhere below it.
    bool holds(const DbusMenuItem* item) const;

    // Menus above this one (0 for a menu no item owns), and levels of
    // items from this menu down (1 for items without submenus).
    int levelsAbove() const;
    int levelsBelow() const;

  private:
    void moveItemsTo(DbusmenuMenuitem* container);
    void markSubmenu();

    std::vector<std::shared_ptr<DbusMenuItem>> items_;
    GObjectPtr<DbusmenuMenuitem> ownNode_;
    DbusmenuMenuitem* container_;
    const void* owner_ = nullptr;
    const DbusMenuItem* ownerItem_ = nullptr;
};

}  // namespace varnelo::platform::tray::detail
