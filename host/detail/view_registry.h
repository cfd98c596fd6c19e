// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Internal: the component manager classes registered before main, and the
// live managers and views of one host.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/component_manager.h"
#include "host/detail/view_batch.h"
#include "host/value.h"

namespace varnelo::host {

class EventDispatcher;

struct ManagerClass {
    std::string className;
    detail::ComponentManagerFactory factory;
};
std::vector<ManagerClass>& registeredManagerClasses();

// The live component managers and views of one host.
class ViewRegistry {
  public:
    explicit ViewRegistry(const std::shared_ptr<EventDispatcher>& dispatcher);
    ~ViewRegistry();

    // Thread: any after construction (managers are immutable).
    const ComponentManager* manager(const std::string& componentName) const;

    // Thread: main.
    void registerRoot(std::int64_t tag, std::shared_ptr<ComponentView> root);
    ComponentView* view(std::int64_t tag) const;

    // Applies one batch of view operations (host/detail/script_protocol.h).
    // Malformed operations are logged and skipped.
    // Thread: main.
    void applyBatch(const Value& operations);

    // Releases every view.
    // Thread: main.
    void clear();

  private:
    // The child changes of a batch, gathered while its operations are read
    // and applied together after them.
    struct ChildChanges {
        struct Insert {
            ComponentView* parent;
            ComponentView* child;
            std::int64_t index;
        };
        std::vector<std::pair<ComponentView*, ComponentView*>> removes;  // parent, child
        std::vector<Insert> inserts;
        std::vector<std::int64_t> deletes;
    };

    // One operation each: creations and updates take effect at once, in the
    // script's order; the others are gathered into `changes`. False for an
    // operation that names no live view where it must.
    bool stage(const detail::CreateOperation& op, ChildChanges& changes);
    bool stage(const detail::UpdateOperation& op, ChildChanges& changes);
    bool stage(const detail::InsertOperation& op, ChildChanges& changes);
    bool stage(const detail::RemoveOperation& op, ChildChanges& changes);
    bool stage(const detail::DeleteOperation& op, ChildChanges& changes);
    void applyChildChanges(ChildChanges& changes);
    void applyDeletions(const std::vector<std::int64_t>& deletes);

    void assignProperties(ComponentView& view, const ComponentManager& manager,
                          const Value::Object& props, const Value::Array* removed);

    std::map<std::string, std::unique_ptr<ComponentManager>, std::less<>> managers_;
    std::map<std::int64_t, std::shared_ptr<ComponentView>> views_;
    std::map<std::int64_t, const ComponentManager*> managerOfView_;
    std::set<std::string> warnedUnknown_;
};

}  // namespace varnelo::host
