// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The contract of a component that puts exactly one entry into a menu: the
// status item's menu or an item's submenu. The parent asks the child for its
// entry and inserts it; the child never inserts or removes itself.
//
// Thread: main (every component call is).

#include <cstddef>
#include <cstdint>
#include <memory>

#include "host/component_view.h"
#include "platform/tray/tray.h"

namespace varnelo::menubar {

class MenuBarItemProtocol {
  public:
    virtual ~MenuBarItemProtocol() = default;

    // The entry's menu item: made with the component and the same object for
    // its whole life.
    // Thread: main.
    virtual std::shared_ptr<platform::tray::MenuItem> getItem() const = 0;
};

// The menu item `view` contributes, or null when `view` is no entry.
// Thread: main.
std::shared_ptr<platform::tray::MenuItem> entryItemOf(const host::ComponentView& view);

// Where the entry of `child`, just recorded among `parent`'s children at
// `index`, goes in `menu`. The index counts every child, so it is used as
// it is; but when a child that is no entry stands before it, the index can
// lie past the end of the menu, and then the entry goes after the entries
// that stand before it among the children.
// Thread: main.
std::int64_t menuIndexForChild(const host::ComponentView& parent, const host::ComponentView& child,
                               std::size_t index, const platform::tray::Menu& menu);

}  // namespace varnelo::menubar
