// SPDX-License-Identifier: GPL-3.0-or-later
#include "menubar/menu_bar_item_protocol.h"

namespace varnelo::menubar {

std::shared_ptr<platform::tray::MenuItem> entryItemOf(const host::ComponentView& view) {
    const auto* entry = dynamic_cast<const MenuBarItemProtocol*>(&view);
    return entry ? entry->getItem() : nullptr;
}

std::int64_t menuIndexForChild(const host::ComponentView& parent, const host::ComponentView& child,
                               std::size_t index, const platform::tray::Menu& menu) {
    auto wanted = static_cast<std::int64_t>(index);
    if (wanted <= menu.numberOfItems()) return wanted;
    // Every entry before the child is in the menu already (insertions come
    // in ascending order), so this count is a position inside it.
    std::int64_t entriesBefore = 0;
    for (const auto& sibling : parent.children()) {
        if (sibling.get() == &child) break;
        if (entryItemOf(*sibling)) ++entriesBefore;
    }
    return entriesBefore;
}

}  // namespace varnelo::menubar
