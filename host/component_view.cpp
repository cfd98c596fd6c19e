// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/component_view.h"

#include <algorithm>

namespace varnelo::host {

ComponentView::~ComponentView() {
    // A child may outlive its parent (the registry holds it until its own
    // deletion, later in the same batch): it must not point at a freed view.
    for (auto& child : children_) child->parent_ = nullptr;
}

void ComponentView::propsDidChange(const std::set<std::string>&) {}

void ComponentView::insertChild(ComponentView& child, std::size_t index) {
    if (child.parent_) child.parent_->removeChild(child);
    index = std::min(index, children_.size());
    children_.insert(children_.begin() + static_cast<std::ptrdiff_t>(index),
                     child.shared_from_this());
    child.parent_ = this;
}

void ComponentView::removeChild(ComponentView& child) {
    auto it = std::find_if(children_.begin(), children_.end(),
                           [&](const auto& c) { return c.get() == &child; });
    if (it == children_.end()) return;
    child.parent_ = nullptr;
    children_.erase(it);  // may release the child: touch it no more
}

void ComponentView::childrenDidChange() {}

}  // namespace varnelo::host
