// SPDX-License-Identifier: GPL-3.0-or-later
#include "menubar/menu_bar_extra_view.h"

#include "menubar/menu_bar_item_protocol.h"
#include "menubar/tray_platform.h"
#include "platform/tray/publish_grid.h"

namespace varnelo::menubar {

MenuBarExtraView::MenuBarExtraView() : MenuBarExtraView(sharedTrayPlatform()) {}

// platform_ must be declared before statusBarItem_, which is made from the member after the
// parameter was moved.
MenuBarExtraView::MenuBarExtraView(std::shared_ptr<platform::tray::TrayPlatform> platform)
    : platform_(std::move(platform)), statusBarItem_(platform_->makeStatusItem()) {
    // icon is still absent here, so the button starts without a symbol.
    updateIcon(icon);
    rootMenu_ = platform_->makeMenu();
    statusBarItem_->setMenu(rootMenu_);
}

// Releasing the status item takes it out of the panel; the entries' items
// stay theirs.
MenuBarExtraView::~MenuBarExtraView() = default;

void MenuBarExtraView::updateIcon(const std::optional<std::string>& symbolName) {
    platform::tray::StatusBarButton* button = statusBarItem_->button();
    if (!button) return;
    auto image = platform_->imageWithSystemSymbolName(symbolName);
    // A null image is still passed to setImage, so an earlier symbol does not stay on the button.
    if (image) image->isTemplate = true;
    button->setImage(std::move(image));
}

void MenuBarExtraView::propsDidChange(const std::set<std::string>& changed) {
    if (changed.count("icon")) updateIcon(icon);
    if (changed.count("title")) {
        if (platform::tray::StatusBarButton* button = statusBarItem_->button())
            button->setTitle(title);
    }
}

void MenuBarExtraView::insertChild(host::ComponentView& child, std::size_t index) {
    ComponentView::insertChild(child, index);
    if (auto item = entryItemOf(child))
        rootMenu_->insertItem(item, menuIndexForChild(*this, child, index, *rootMenu_));
}

void MenuBarExtraView::childrenDidChange() {
    // The notice does not say which children changed, so all entries are reported.
    for (const auto& child : children()) {
        if (auto item = entryItemOf(*child)) rootMenu_->itemChanged(item);
    }
}

void MenuBarExtraView::removeChild(host::ComponentView& child) {
    // Asked first: the base may release the child.
    auto item = entryItemOf(child);
    ComponentView::removeChild(child);
    if (item) rootMenu_->removeItem(item);
}

MenubarExtraViewManager::MenubarExtraViewManager() : ComponentManager("MenubarExtraView") {
    property("icon", &MenuBarExtraView::icon);
    property("title", &MenuBarExtraView::title);
    // The status item publishes its title on the tray's grid
    // (platform/tray/publish_grid.h).
    showOnGrid("title", [](host::PropertySpec::Clock::time_point now) {
        return platform::tray::nextPublishPoint(now);
    });
}

std::shared_ptr<host::ComponentView> MenubarExtraViewManager::view() {
    return std::make_shared<MenuBarExtraView>();
}

namespace {
const host::ComponentManagerRegistration<MenubarExtraViewManager> registration;
}

}  // namespace varnelo::menubar
