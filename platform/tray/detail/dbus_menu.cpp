// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/tray/detail/dbus_menu.h"

#include <algorithm>

#include "platform/core/log.h"
#include "platform/tray/detail/menu_call_limits.h"
#include "platform/tray/menu_properties.h"

namespace varnelo::platform::tray::detail {
namespace {

void setOrRemove(DbusmenuMenuitem* node, const char* property,
                 const std::optional<std::string>& value) {
    if (value) {
        dbusmenu_menuitem_property_set(node, property, value->c_str());
    } else {
        dbusmenu_menuitem_property_remove(node, property);
    }
}

// Says once that a menu is deeper than one layout answer carries.
void noteLevels(int levels) {
    // One flag serves the whole process: 16 levels pass silently, the first menu with 17 logs, and
    // later ones say nothing.
    static bool said = false;
    if (levels <= kMaxLayoutLevels || said) return;
    said = true;
    logLine("tray: warning: a menu is nested more than the " + std::to_string(kMaxLayoutLevels) +
            " levels one answer on the bus can hold; panels get it " +
            std::to_string(kMaxLayoutLevels) +
            " levels at a time, and the deeper submenus only as they are opened");
}

}  // namespace

// --- DbusMenuItem ---

DbusMenuItem::DbusMenuItem(std::shared_ptr<TrayContext> context, bool separator)
    : context_(std::move(context)), separator_(separator), node_(dbusmenu_menuitem_new()) {
    if (separator_) {
        dbusmenu_menuitem_property_set(node_.get(), DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    }
    activatedHandler_ = g_signal_connect(node_.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                                         G_CALLBACK(&DbusMenuItem::onActivated), this);
    // A new item's command modifier shows only once it has a key.
    applyShortcut();
    applyEnabled();
}

DbusMenuItem::~DbusMenuItem() {
    // The node is reference counted and may outlive this object, for instance under a parent node;
    // a handler left on it would call onActivated with a dangling pointer.
    g_signal_handler_disconnect(node_.get(), activatedHandler_);
    // Others may still hold the submenu, so its items go back to its own node before this item's
    // node is let go.
    if (submenu_) submenu_->detach(this);
}

void DbusMenuItem::onActivated(DbusmenuMenuitem*, guint, gpointer self) {
    // A copy: the action may release this item (a "Quit" entry does).
    Action action = static_cast<DbusMenuItem*>(self)->action_;
    if (action) action();
}

void DbusMenuItem::setAction(Action action) {
    action_ = std::move(action);
    applyEnabled();
}

bool DbusMenuItem::isEnabled() const {
    // An item that opens a submenu counts as enabled without an action, which is why both
    // setAction and setSubmenu call applyEnabled.
    return !separator_ && (action_ || submenu_);
}

void DbusMenuItem::applyEnabled() {
    // A separator is drawn as a line whatever it says; leave it plain.
    if (separator_) return;
    // Enabled is dbusmenu's default, so only the greyed state is spelled out.
    if (isEnabled()) {
        dbusmenu_menuitem_property_remove(node_.get(), DBUSMENU_MENUITEM_PROP_ENABLED);
    } else {
        dbusmenu_menuitem_property_set_bool(node_.get(), DBUSMENU_MENUITEM_PROP_ENABLED, FALSE);
    }
}

void DbusMenuItem::setTitle(std::optional<std::string> title) {
    title_ = std::move(title);
    // libdbusmenu drops an empty label, and panels then show their own
    // placeholder text ("Label Empty"); a lone space shows as no text.
    std::string label = title_ && !title_->empty() ? escapeLabel(*title_) : std::string(" ");
    dbusmenu_menuitem_property_set(node_.get(), DBUSMENU_MENUITEM_PROP_LABEL, label.c_str());
}

void DbusMenuItem::setImage(std::optional<SymbolImage> image) {
    image_ = std::move(image);
    std::optional<std::string> iconName;
    if (image_ && context_->icons().provides(image_->name)) iconName = image_->name;
    setOrRemove(node_.get(), DBUSMENU_MENUITEM_PROP_ICON_NAME, iconName);
}

void DbusMenuItem::setKeyEquivalent(std::optional<std::string> key) {
    keyEquivalent_ = std::move(key);
    applyShortcut();
}

void DbusMenuItem::setKeyEquivalentModifierMask(std::uint64_t mask) {
    modifierMask_ = mask;
    applyShortcut();
}

void DbusMenuItem::applyShortcut() {
    auto shortcut = shortcutFor(keyEquivalent_, modifierMask_);
    if (shortcut.empty()) {
        dbusmenu_menuitem_property_remove(node_.get(), DBUSMENU_MENUITEM_PROP_SHORTCUT);
        return;
    }
    // The property is a list of chords, each a list of strings: one chord of parts a and b becomes
    // [[a, b]]. The finished variant is floating, so it is not released here.
    GVariantBuilder chords;
    g_variant_builder_init(&chords, G_VARIANT_TYPE("aas"));
    for (const auto& chord : shortcut) {
        g_variant_builder_open(&chords, G_VARIANT_TYPE("as"));
        for (const auto& part : chord) g_variant_builder_add(&chords, "s", part.c_str());
        g_variant_builder_close(&chords);
    }
    dbusmenu_menuitem_property_set_variant(node_.get(), DBUSMENU_MENUITEM_PROP_SHORTCUT,
                                           g_variant_builder_end(&chords));
}

void DbusMenuItem::setState(std::int64_t state) {
    state_ = state;
    DbusmenuMenuitem* node = node_.get();
    // Off removes the toggle type as well as the state, so the node describes a plain entry and
    // not an unticked box.
    if (state == control_state::off) {
        dbusmenu_menuitem_property_remove(node, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE);
        dbusmenu_menuitem_property_remove(node, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE);
        return;
    }
    dbusmenu_menuitem_property_set(node, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                   DBUSMENU_MENUITEM_TOGGLE_CHECK);
    dbusmenu_menuitem_property_set_int(node, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                       state == control_state::on
                                           ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                           : DBUSMENU_MENUITEM_TOGGLE_STATE_UNKNOWN);
}

std::shared_ptr<Menu> DbusMenuItem::submenu() const {
    return submenu_;
}

void DbusMenuItem::setSubmenu(std::shared_ptr<Menu> submenu) {
    // The cast gives null both for no submenu and for a foreign menu; testing the argument beside
    // it tells the two apart, since null is a valid way to clear the submenu.
    auto menu = std::dynamic_pointer_cast<DbusMenu>(submenu);
    if (submenu && !menu) {
        logLine("tray: a submenu from another tray backend was ignored");
        return;
    }
    if (menu == submenu_) return;
    // A cycle would make levelsBelow recurse without end and would keep the shared pointers in the
    // ring alive.
    if (menu && menu->holds(this)) {
        logLine("tray: a menu cannot be the submenu of an item inside it; ignored");
        return;
    }
    // attach would refuse an owned menu too, but by then the old submenu would be gone; asking
    // first leaves this item untouched.
    if (menu && menu->owner() != nullptr) {
        logLine("tray: the menu already belongs to another item or status item; ignored");
        return;
    }
    if (submenu_) {
        // The old items must leave this node before the new menu's items move in, or both menus'
        // entries would hang under it.
        submenu_->detach(this);
        dbusmenu_menuitem_property_remove(node_.get(), DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY);
    }
    submenu_ = std::move(menu);
    if (submenu_) submenu_->attach(this, node_.get());
    applyEnabled();
}

// --- DbusMenu ---

DbusMenu::DbusMenu() : ownNode_(dbusmenu_menuitem_new()), container_(ownNode_.get()) {}

// Items can outlive their menu because callers share them, so their back pointer is cleared here.
// An owning item holds the menu by shared pointer and detaches it before letting go, so container_
// is the menu's own node by now.
DbusMenu::~DbusMenu() {
    for (auto& item : items_) {
        dbusmenu_menuitem_child_delete(container_, item->node());
        item->parentMenu = nullptr;
    }
}

std::vector<std::shared_ptr<MenuItem>> DbusMenu::items() const {
    return {items_.begin(), items_.end()};
}

void DbusMenu::insertItem(std::shared_ptr<MenuItem> item, std::int64_t index) {
    auto dbusItem = std::dynamic_pointer_cast<DbusMenuItem>(item);
    if (!dbusItem) {
        logLine("tray: a menu item from another tray backend was ignored");
        return;
    }
    if (dbusItem->parentMenu != nullptr) {
        logLine("tray: the menu item is already in a menu; ignored");
        return;
    }
    if (isInsideOf(dbusItem.get())) {
        logLine("tray: a menu cannot hold the item whose submenu holds it; ignored");
        return;
    }
    auto count = numberOfItems();
    // With three items, index 5 becomes 3 (append) and -1 becomes 0; an index equal to the count
    // is valid.
    if (index < 0 || index > count) {
        logLine("tray: menu index " + std::to_string(index) + " is outside 0.." +
                std::to_string(count) + "; the item goes to the nearest end");
        index = std::clamp<std::int64_t>(index, 0, count);
    }
    dbusmenu_menuitem_child_add_position(container_, dbusItem->node(), static_cast<guint>(index));
    dbusItem->parentMenu = this;
    auto submenu = std::dynamic_pointer_cast<DbusMenu>(dbusItem->submenu());
    // An item without a submenu, put in the submenu of a top menu's item, gives 1 + 1 + 0 = 2
    // levels.
    noteLevels(levelsAbove() + 1 + (submenu ? submenu->levelsBelow() : 0));
    items_.insert(items_.begin() + index, std::move(dbusItem));
    markSubmenu();
}

void DbusMenu::removeItem(const std::shared_ptr<MenuItem>& item) {
    auto it = std::find_if(items_.begin(), items_.end(),
                           [&](const auto& own) { return own.get() == item.get(); });
    if (it == items_.end()) return;
    // The local reference keeps the item and its node alive for the calls below, even if the menu
    // held the last one.
    auto removed = std::move(*it);
    items_.erase(it);
    dbusmenu_menuitem_child_delete(container_, removed->node());
    removed->parentMenu = nullptr;
    markSubmenu();
}

// Claims the menu for one owner. A status item passes no container, so the items stay under the
// menu's own node and ownerItem_ stays null; a menu item passes its node and the items move there.
// Attaching again by the same owner is accepted.
bool DbusMenu::attach(const void* owner, DbusmenuMenuitem* container) {
    if (owner_ != nullptr && owner_ != owner) {
        logLine("tray: the menu already belongs to another item or status item; ignored");
        return false;
    }
    owner_ = owner;
    if (container != nullptr) {
        // Only items give a container; remember which one for cycle checks.
        ownerItem_ = static_cast<const DbusMenuItem*>(owner);
        moveItemsTo(container);
        noteLevels(levelsAbove() + levelsBelow());
    }
    markSubmenu();
    return true;
}

void DbusMenu::detach(const void* owner) {
    if (owner_ != owner) return;
    moveItemsTo(ownNode_.get());
    owner_ = nullptr;
    ownerItem_ = nullptr;
}

bool DbusMenu::isInsideOf(const DbusMenuItem* item) const {
    // Walk up: this menu's owning item, the menu that item is in, ...
    for (const DbusMenu* menu = this; menu != nullptr;) {
        const DbusMenuItem* owner = menu->ownerItem_;
        if (owner == nullptr) return false;
        if (owner == item) return true;
        menu = owner->parentMenu;
    }
    return false;
}

// Counts steps up while the owning item is itself in a menu: a submenu of a top menu's item gives
// 1, and a menu whose item is in no menu yet gives 0.
int DbusMenu::levelsAbove() const {
    int levels = 0;
    for (const DbusMenu* menu = this; menu->ownerItem_ != nullptr && menu->ownerItem_->parentMenu;
         menu = menu->ownerItem_->parentMenu) {
        ++levels;
    }
    return levels;
}

// An empty menu gives 0, a menu of plain items 1, and one whose deepest item opens a menu of plain
// items 2.
int DbusMenu::levelsBelow() const {
    int deepest = 0;
    for (const auto& item : items_) {
        auto submenu = std::dynamic_pointer_cast<DbusMenu>(item->submenu());
        deepest = std::max(deepest, 1 + (submenu ? submenu->levelsBelow() : 0));
    }
    return deepest;
}

bool DbusMenu::holds(const DbusMenuItem* item) const {
    // Walk up from the item: its menu, the item owning that menu, ...
    for (const DbusMenu* menu = item->parentMenu; menu != nullptr;) {
        if (menu == this) return true;
        menu = menu->ownerItem_ != nullptr ? menu->ownerItem_->parentMenu : nullptr;
    }
    return false;
}

void DbusMenu::moveItemsTo(DbusmenuMenuitem* container) {
    if (container == container_) return;
    guint position = 0;
    for (auto& item : items_) {
        // The item holds its own reference, so the node survives the move.
        dbusmenu_menuitem_child_delete(container_, item->node());
        dbusmenu_menuitem_child_add_position(container, item->node(), position++);
    }
    container_ = container;
}

void DbusMenu::markSubmenu() {
    // An item keeps its submenu while it has one, even an empty one; the
    // library drops the mark with the last child, so set it again.
    if (ownerItem_ != nullptr && container_ != ownNode_.get()) {
        dbusmenu_menuitem_property_set(container_, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                       DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
    }
}

}  // namespace varnelo::platform::tray::detail
