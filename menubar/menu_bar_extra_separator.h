// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The separator component ("MenuBarExtraSeparatorView"): a line between
// entries of its parent's menu. It has no properties and no children.
//
// Thread: main only, every call.

#include <memory>

#include "host/component_manager.h"
#include "host/component_view.h"
#include "menubar/menu_bar_item_protocol.h"
#include "platform/tray/tray.h"

namespace varnelo::menubar {

class MenuBarExtraSeparator final : public host::ComponentView, public MenuBarItemProtocol {
  public:
    // A new separator line per component. The first form draws into the
    // process's tray.
    MenuBarExtraSeparator();
    explicit MenuBarExtraSeparator(const std::shared_ptr<platform::tray::TrayPlatform>& platform);
    ~MenuBarExtraSeparator() override;

    std::shared_ptr<platform::tray::MenuItem> getItem() const override { return menuItem_; }

  private:
    std::shared_ptr<platform::tray::MenuItem> menuItem_;
};

class MenuBarExtraSeparatorViewManager final : public host::ComponentManager {
  public:
    MenuBarExtraSeparatorViewManager();
    // Thread: main.
    std::shared_ptr<host::ComponentView> view() override;
};

}  // namespace varnelo::menubar
