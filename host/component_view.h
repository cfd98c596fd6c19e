// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The native view base of script components. The host creates one view per
// component instance in the script's tree (through its manager's view
// factory), assigns changed properties and then calls propsDidChange(), and
// changes children: within one batch every removeChild() comes before any
// insertChild(), insertions come in ascending index order, and then
// childrenDidChange() runs once on each parent whose children changed.
//
// Everything here runs on the main thread.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace varnelo::host {

class ComponentView : public std::enable_shared_from_this<ComponentView> {
  public:
    ComponentView() = default;
    virtual ~ComponentView();
    ComponentView(const ComponentView&) = delete;
    ComponentView& operator=(const ComponentView&) = delete;

    // The tag the script gave this component; 0 until the host sets it
    // (before the first property is assigned).
    // Thread: main.
    std::int64_t tag() const { return tag_; }

    // Children in order, and the parent (null at the root or when detached).
    // Thread: main.
    const std::vector<std::shared_ptr<ComponentView>>& children() const { return children_; }
    ComponentView* parent() const { return parent_; }

    // Changed properties have been assigned; `changed` names them.
    // Default: nothing.
    // Thread: main.
    virtual void propsDidChange(const std::set<std::string>& changed);

    // Default: records `child` in the child list at `index` (clamped to the
    // end) and makes this view its parent. Overrides call the base first.
    // Thread: main.
    virtual void insertChild(ComponentView& child, std::size_t index);

    // Default: takes `child` out of the child list and detaches it.
    // Overrides call the base first.
    // Thread: main.
    virtual void removeChild(ComponentView& child);

    // Called after a batch of child changes. Default: nothing (there is no
    // on-screen view hierarchy to attach children to).
    // Thread: main.
    virtual void childrenDidChange();

  private:
    friend class ViewRegistry;
    std::int64_t tag_ = 0;
    ComponentView* parent_ = nullptr;  // the parent owns this view through children_;
                                       // cleared when the parent goes
    std::vector<std::shared_ptr<ComponentView>> children_;
};

}  // namespace varnelo::host
