// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/detail/view_registry.h"

#include <algorithm>
#include <utility>

#include "host/component_manager.h"
#include "host/component_view.h"
#include "host/detail/view_batch.h"
#include "host/event_dispatcher.h"
#include "platform/core/log.h"

namespace varnelo::host {

using platform::logLine;

ViewRegistry::ViewRegistry(const std::shared_ptr<EventDispatcher>& dispatcher) {
    for (const auto& cls : registeredManagerClasses()) {
        auto manager = cls.factory();
        if (manager->componentName_.empty()) {
            std::string name = cls.className;
            // The suffix has 7 letters, so a class called FooManager that names no component
            // serves "Foo".
            if (name.ends_with("Manager")) name.erase(name.size() - 7);
            manager->componentName_ = name;
        }
        manager->eventDispatcher_ = dispatcher;
        std::string name = manager->componentName_;
        // The first class registered under a name keeps it, so for duplicates the order of
        // registeredManagerClasses() decides.
        if (managers_.count(name)) {
            logLine("[host] a second component manager for \"" + name + "\" is ignored");
            continue;
        }
        managers_.emplace(std::move(name), std::move(manager));
    }
}

ViewRegistry::~ViewRegistry() {
    clear();
}

const ComponentManager* ViewRegistry::manager(const std::string& componentName) const {
    auto it = managers_.find(componentName);
    return it == managers_.end() ? nullptr : it->second.get();
}

// No manager is recorded for a root: children can be inserted into it, but an update operation
// needs an entry in managerOfView_ and is refused without one.
void ViewRegistry::registerRoot(std::int64_t tag, std::shared_ptr<ComponentView> root) {
    root->tag_ = tag;
    views_[tag] = std::move(root);
}

ComponentView* ViewRegistry::view(std::int64_t tag) const {
    auto it = views_.find(tag);
    return it == views_.end() ? nullptr : it->second.get();
}

void ViewRegistry::clear() {
    // Children are owned by their parents too: break the links first so that
    // every view is released once the registry lets go.
    for (auto& [tag, view] : views_) {
        // A child that something else still holds must not keep a pointer to a released parent.
        for (auto& child : view->children_) child->parent_ = nullptr;
        view->children_.clear();
    }
    views_.clear();
    managerOfView_.clear();
}

// Sets the properties one by one, then sends a single propsDidChange with every name that was
// assigned. With props {title, foo} and removed [icon], where the manager does not know foo, the
// view hears {icon, title}. If no name is known, it hears nothing.
void ViewRegistry::assignProperties(ComponentView& view, const ComponentManager& manager,
                                    const Value::Object& props, const Value::Array* removed) {
    std::set<std::string> changed;
    auto assign = [&](const std::string& name, const Value& value) {
        const auto& specs = manager.properties();
        auto spec = std::find_if(specs.begin(), specs.end(),
                                 [&](const PropertySpec& p) { return p.name == name; });
        if (spec == specs.end()) {
            // insert reports true only the first time this component and property pair is seen, so
            // a script that sends the name with every update causes one log line.
            if (warnedUnknown_.insert(manager.componentName() + "." + name).second) {
                logLine("[host] warning: " + manager.componentName() + " has no property \"" +
                        excerpt(name, 80) + "\"; ignored");
            }
            return;
        }
        std::string warning = spec->assign(view, value);
        if (!warning.empty())
            logLine("[host] warning: " + manager.componentName() + ": " + warning);
        // A warning does not keep the name out of the set; the view is told about the property all
        // the same.
        changed.insert(name);
    };
    for (const auto& [name, value] : props) assign(name, value);
    if (removed) {
        for (const auto& name : *removed) {
            // A removal is an assignment of a default-constructed Value. It runs after props, so a
            // name found in both ends up removed.
            if (name.isString()) assign(name.asString(), Value{});
        }
    }
    if (!changed.empty()) view.propsDidChange(changed);
}

// ---- one batch ----

void ViewRegistry::applyBatch(const Value& operations) {
    if (!operations.isArray()) return;
    ChildChanges changes;
    for (const auto& operation : operations.asArray()) {
        auto decoded = detail::decodeViewOperation(operation);
        // An operation that cannot be decoded never reaches visit. It shares one warning with
        // those that stage refuses, and the rest of the batch goes on.
        bool applied =
            decoded && std::visit([&](const auto& op) { return stage(op, changes); }, *decoded);
        if (!applied) {
            logLine("[host] warning: a bad view operation is skipped: " + operation.describe());
        }
    }
    applyChildChanges(changes);
    applyDeletions(changes.deletes);
}

bool ViewRegistry::stage(const detail::CreateOperation& op, ChildChanges&) {
    // A tag must be free when it is created. Deleting and creating the same tag in one batch does
    // not work, since the deletion runs last and the old view is still registered here.
    if (views_.count(op.tag)) return false;
    auto found = managers_.find(*op.componentName);
    if (found == managers_.end()) {
        // Well formed, only unknown: its own warning, not a bad operation.
        logLine("[host] warning: no component named \"" + excerpt(*op.componentName, 80) + "\"");
        // No view exists for the tag now, so later inserts or updates that name it are skipped as
        // bad operations.
        return true;
    }
    ComponentManager* manager = found->second.get();
    auto view = manager->view();
    view->tag_ = op.tag;
    // The view is registered before its properties are set, so a lookup by tag already finds it
    // while propsDidChange runs.
    views_[op.tag] = view;
    managerOfView_[op.tag] = manager;
    if (op.props) assignProperties(*view, *manager, *op.props, nullptr);
    return true;
}

bool ViewRegistry::stage(const detail::UpdateOperation& op, ChildChanges&) {
    ComponentView* target = view(op.tag);
    auto manager = managerOfView_.find(op.tag);
    if (!target || manager == managerOfView_.end()) return false;
    static const Value::Object none;
    // A null changedProps means that only removals are applied; the shared empty object stands in
    // for it.
    assignProperties(*target, *manager->second, op.changedProps ? *op.changedProps : none,
                     op.removedNames);
    return true;
}

bool ViewRegistry::stage(const detail::InsertOperation& op, ChildChanges& changes) {
    ComponentView* parent = view(op.parentTag);
    ComponentView* child = view(op.childTag);
    if (!parent || !child) return false;
    // Both views must exist by now, so a create has to come before the insert that uses it. The
    // tree itself stays as it is until applyChildChanges.
    changes.inserts.push_back({parent, child, op.index});
    return true;
}

bool ViewRegistry::stage(const detail::RemoveOperation& op, ChildChanges& changes) {
    ComponentView* parent = view(op.parentTag);
    ComponentView* child = view(op.childTag);
    if (!parent || !child) return false;
    changes.removes.emplace_back(parent, child);
    return true;
}

bool ViewRegistry::stage(const detail::DeleteOperation& op, ChildChanges& changes) {
    // The tag is not checked here; applyDeletions passes over unknown ones.
    changes.deletes.push_back(op.tag);
    return true;
}

void ViewRegistry::applyChildChanges(ChildChanges& changes) {
    std::vector<ComponentView*> changedParents;
    auto noteParent = [&](ComponentView* p) {
        if (std::find(changedParents.begin(), changedParents.end(), p) == changedParents.end()) {
            changedParents.push_back(p);
        }
    };
    // Every removal before any insertion; insertions per parent in ascending
    // index order, so each index is the child's final position.
    for (auto [parent, child] : changes.removes) {
        noteParent(parent);
        parent->removeChild(*child);
    }
    // Parents first touched by an insertion keep their order of appearance.
    auto& inserts = changes.inserts;
    for (const auto& ins : inserts) noteParent(ins.parent);
    // Groups the insertions by parent, in the order of changedParents, and sorts each group by
    // index. If a parent holds [a] and the batch inserts x at 2 and y at 0, y goes first and gives
    // [y, a], then x fits at 2 and gives [y, a, x]. In the script's order, index 2 would lie
    // beyond the end.
    std::stable_sort(inserts.begin(), inserts.end(), [&](const auto& a, const auto& b) {
        if (a.parent != b.parent) {
            return std::find(changedParents.begin(), changedParents.end(), a.parent) <
                   std::find(changedParents.begin(), changedParents.end(), b.parent);
        }
        return a.index < b.index;
    });
    for (const auto& ins : inserts) {
        // An index equal to the number of children appends and is fine. A larger one is logged,
        // and the insertion is still passed to the parent.
        if (static_cast<std::size_t>(ins.index) > ins.parent->children().size()) {
            logLine("[host] warning: child index " + std::to_string(ins.index) +
                    " lies beyond the end of " + std::to_string(ins.parent->children().size()) +
                    " children of tag " + std::to_string(ins.parent->tag()));
        }
        ins.parent->insertChild(*ins.child, static_cast<std::size_t>(ins.index));
    }
    for (ComponentView* parent : changedParents) {
        // A parent deleted in this batch still gets its notice: it is alive
        // until the deletions, which come after.
        parent->childrenDidChange();
    }
}

void ViewRegistry::applyDeletions(const std::vector<std::int64_t>& deletes) {
    for (std::int64_t tag : deletes) {
        auto it = views_.find(tag);
        // Also covers a tag listed twice: the second time it is already gone.
        if (it == views_.end()) continue;
        // This copy keeps the view alive through removeChild and the erase below.
        auto view = it->second;
        // The script removes the top of a deleted subtree first; descendants
        // go with their parent without further notices.
        if (view->parent_ &&
            std::find(deletes.begin(), deletes.end(), view->parent_->tag()) == deletes.end()) {
            // Reached only when the parent itself stays. If 5 is the parent of 6 and both are
            // deleted, 5 is taken out of its own parent, while 6 is not taken out of 5.
            view->parent_->removeChild(*view);
        }
        views_.erase(it);
        managerOfView_.erase(tag);
    }
}

}  // namespace varnelo::host
