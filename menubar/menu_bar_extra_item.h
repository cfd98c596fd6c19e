// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The menu item component ("MenuBarExtraItemView"): an entry with a title,
// a symbol image, a keyboard shortcut, a check state, a press event for the
// script and a submenu made of its own entry children. It puts its entry
// into its parent's menu (MenuBarItemProtocol).
//
// Thread: main only, every call.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "host/component_manager.h"
#include "host/component_view.h"
#include "host/event_dispatcher.h"
#include "menubar/menu_bar_item_protocol.h"
#include "platform/tray/tray.h"

namespace varnelo::menubar {

// What the script hears when the user chooses an item: "onItemPress" for
// the item's component, with no data. Presses are never merged: each
// choice is one event.
class MenuBarOnPressEvent final : public host::ComponentEvent {
  public:
    explicit MenuBarOnPressEvent(std::int64_t viewTag) : viewTag_(viewTag) {}

    // Thread: any.
    std::int64_t viewTag() const override { return viewTag_; }
    std::string eventName() const override { return "onItemPress"; }
    bool canCoalesce() const override { return false; }
    // [tag, "topItemPress"]
    host::Value::Array arguments() const override;

  private:
    const std::int64_t viewTag_;
};

class MenuBarExtraItem final : public host::ComponentView, public MenuBarItemProtocol {
  public:
    // Where press events go: the host's event dispatcher in the program.
    using EventSink = std::function<void(std::unique_ptr<host::ComponentEvent>)>;

    // Keeps the dispatcher and makes the entry's menu item, which keeps a
    // new item's settings until a property is applied. The first form
    // draws into the process's tray (tray_platform.h).
    explicit MenuBarExtraItem(std::shared_ptr<host::EventDispatcher> eventDispatcher);
    MenuBarExtraItem(std::shared_ptr<host::EventDispatcher> eventDispatcher,
                     std::shared_ptr<platform::tray::TrayPlatform> platform);
    // For tests that look at the events themselves.
    MenuBarExtraItem(EventSink eventDispatcher,
                     std::shared_ptr<platform::tray::TrayPlatform> platform);
    ~MenuBarExtraItem() override;

    // What the host assigned; they reach the menu item in propsDidChange.
    std::optional<std::string> title;
    std::optional<std::string> icon;
    std::optional<std::string> keyEquivalent;
    std::uint64_t keyEquivalentModifierMask = 0;
    std::int64_t controlState = 0;

    const std::shared_ptr<platform::tray::MenuItem>& menuItem() const { return menuItem_; }

    // Present while the script has a handler for "onItemPress".
    host::DirectEventHandler onItemPress;

    // Copies the changed settings to the menu item, in this order:
    // "onItemPress" (sets or clears the item's action), "title", "icon",
    // "keyEquivalent", "keyEquivalentModifierMask", "controlState".
    void propsDidChange(const std::set<std::string>& changed) override;

    // The menu item's action: sends one press event.
    void handleClick();

    // Records the child; gives the menu item a submenu if it has none (for
    // any child); puts the child's entry, if it is one, into the submenu.
    void insertChild(host::ComponentView& child, std::size_t index) override;
    // Forgets the child; takes its entry out of the submenu, and drops the
    // submenu once no entry is left in it. A child that is no entry changes
    // nothing (an empty submenu it brought stays).
    void removeChild(host::ComponentView& child) override;

    std::shared_ptr<platform::tray::MenuItem> getItem() const override { return menuItem_; }

  private:
    std::shared_ptr<platform::tray::TrayPlatform> platform_;
    std::shared_ptr<platform::tray::MenuItem> menuItem_;
    EventSink eventDispatcher_;
};

class MenuBarExtraItemViewManager final : public host::ComponentManager {
  public:
    MenuBarExtraItemViewManager();
    // Thread: main.
    std::shared_ptr<host::ComponentView> view() override;
};

}  // namespace varnelo::menubar
