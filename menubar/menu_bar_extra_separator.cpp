// SPDX-License-Identifier: GPL-3.0-or-later
#include "menubar/menu_bar_extra_separator.h"

#include "menubar/tray_platform.h"

namespace varnelo::menubar {

MenuBarExtraSeparator::MenuBarExtraSeparator() : MenuBarExtraSeparator(sharedTrayPlatform()) {}

// The platform is needed only to make the item, so it is not kept.
MenuBarExtraSeparator::MenuBarExtraSeparator(
    const std::shared_ptr<platform::tray::TrayPlatform>& platform)
    : menuItem_(platform->makeSeparatorItem()) {}

MenuBarExtraSeparator::~MenuBarExtraSeparator() = default;

MenuBarExtraSeparatorViewManager::MenuBarExtraSeparatorViewManager()
    : ComponentManager("MenuBarExtraSeparatorView") {}

std::shared_ptr<host::ComponentView> MenuBarExtraSeparatorViewManager::view() {
    return std::make_shared<MenuBarExtraSeparator>();
}

namespace {
const host::ComponentManagerRegistration<MenuBarExtraSeparatorViewManager> registration;
}

}  // namespace varnelo::menubar
