// SPDX-License-Identifier: GPL-3.0-or-later
#include "menubar/menu_bar_extra_item.h"

#include "menubar/tray_platform.h"
#include "platform/core/log.h"

namespace varnelo::menubar {

namespace tray = platform::tray;

host::Value::Array MenuBarOnPressEvent::arguments() const {
    return {host::Value(viewTag_), host::Value(host::normalizeEventName(eventName()))};
}

namespace {

MenuBarExtraItem::EventSink sinkFor(std::shared_ptr<host::EventDispatcher> dispatcher) {
    // The closure shares ownership of the dispatcher, so it lives at least as long as the sink.
    // With a null dispatcher, events are logged and dropped.
    return [dispatcher = std::move(dispatcher)](std::unique_ptr<host::ComponentEvent> event) {
        if (dispatcher) {
            dispatcher->sendEvent(std::move(event));
        } else {
            platform::logLine("[MenuBarExtraItem] no event dispatcher: \"" + event->eventName() +
                              "\" of the component with tag " + std::to_string(event->viewTag()) +
                              " is dropped");
        }
    };
}

}  // namespace

MenuBarExtraItem::MenuBarExtraItem(std::shared_ptr<host::EventDispatcher> eventDispatcher)
    : MenuBarExtraItem(std::move(eventDispatcher), sharedTrayPlatform()) {}

MenuBarExtraItem::MenuBarExtraItem(std::shared_ptr<host::EventDispatcher> eventDispatcher,
                                   std::shared_ptr<tray::TrayPlatform> platform)
    : MenuBarExtraItem(sinkFor(std::move(eventDispatcher)), std::move(platform)) {}

// The other constructors end here. platform_ has to be declared before menuItem_, because the item
// is made from the member after the parameter was moved away.
MenuBarExtraItem::MenuBarExtraItem(EventSink eventDispatcher,
                                   std::shared_ptr<tray::TrayPlatform> platform)
    : platform_(std::move(platform)),
      menuItem_(platform_->makeMenuItem()),
      eventDispatcher_(std::move(eventDispatcher)) {}

MenuBarExtraItem::~MenuBarExtraItem() {
    // The menu item may outlive this component in a menu that still holds
    // it; its action must not reach a component that is gone.
    menuItem_->setAction({});
}

void MenuBarExtraItem::propsDidChange(const std::set<std::string>& changed) {
    if (changed.count("onItemPress")) {
        // The handler is only tested for presence and not called; the press itself goes through
        // the sink.
        if (onItemPress) {
            // The action holds a bare this, so it must not stay set beyond the component's life.
            menuItem_->setAction([this] { handleClick(); });
        } else {
            menuItem_->setAction({});
        }
    }
    if (changed.count("title")) menuItem_->setTitle(title);
    // A plain image: entries show the symbol as it is, not as a template.
    if (changed.count("icon")) menuItem_->setImage(platform_->imageWithSystemSymbolName(icon));
    if (changed.count("keyEquivalent")) menuItem_->setKeyEquivalent(keyEquivalent);
    if (changed.count("keyEquivalentModifierMask"))
        menuItem_->setKeyEquivalentModifierMask(keyEquivalentModifierMask);
    if (changed.count("controlState")) menuItem_->setState(controlState);
}

void MenuBarExtraItem::handleClick() {
    // The tag is read at each press, because ViewRegistry sets it only after view() has built the
    // component.
    eventDispatcher_(std::make_unique<MenuBarOnPressEvent>(tag()));
}

void MenuBarExtraItem::insertChild(host::ComponentView& child, std::size_t index) {
    ComponentView::insertChild(child, index);
    if (!menuItem_->submenu()) menuItem_->setSubmenu(platform_->makeMenu());
    auto submenu = menuItem_->submenu();
    // index counts all children, but the submenu holds only the items of entries, so
    // menuIndexForChild works out the menu position.
    auto item = entryItemOf(child);
    if (item && submenu)
        submenu->insertItem(item, menuIndexForChild(*this, child, index, *submenu));
}

void MenuBarExtraItem::removeChild(host::ComponentView& child) {
    // Asked first: the base may release the child.
    auto item = entryItemOf(child);
    ComponentView::removeChild(child);
    if (!item) return;
    if (auto submenu = menuItem_->submenu()) {
        submenu->removeItem(item);
        // The next insertChild finds no submenu and makes a new one.
        if (submenu->numberOfItems() == 0) menuItem_->setSubmenu(nullptr);
    }
}

MenuBarExtraItemViewManager::MenuBarExtraItemViewManager()
    : ComponentManager("MenuBarExtraItemView") {
    property("title", &MenuBarExtraItem::title);
    property("icon", &MenuBarExtraItem::icon);
    property("keyEquivalent", &MenuBarExtraItem::keyEquivalent);
    // The type name selects the conversion registered in menu_bar_extra_types.cpp, so both strings
    // must stay equal.
    property("keyEquivalentModifierMask", "NSEventModifierFlags",
             &MenuBarExtraItem::keyEquivalentModifierMask);
    property("controlState", "NSControlStateValue", &MenuBarExtraItem::controlState);
    directEvent("onItemPress", &MenuBarExtraItem::onItemPress);
}

std::shared_ptr<host::ComponentView> MenuBarExtraItemViewManager::view() {
    return std::make_shared<MenuBarExtraItem>(eventDispatcher());
}

namespace {
// Registers the manager during static initialisation. A ViewRegistry reads the registered classes
// once, in its constructor, so it must be made later.
const host::ComponentManagerRegistration<MenuBarExtraItemViewManager> registration;
}

}  // namespace varnelo::menubar
