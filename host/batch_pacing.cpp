// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/detail/batch_pacing.h"

#include <algorithm>
#include <variant>

#include "host/detail/view_batch.h"

namespace varnelo::host::detail {
namespace {

// When a change of `name` on a view of `manager` shows at the earliest;
// nothing when at once.
std::optional<BatchPacing::Clock::time_point> shownBy(const ComponentManager* manager,
                                                      const std::string& name,
                                                      BatchPacing::Clock::time_point now) {
    if (!manager) return std::nullopt;
    for (const auto& spec : manager->properties()) {
        if (spec.name == name) {
            if (!spec.shownBy) return std::nullopt;
            return spec.shownBy(now);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<BatchPacing::Clock::time_point> BatchPacing::latest(const Value& operations,
                                                                  Clock::time_point now) {
    if (!operations.isArray()) return std::nullopt;
    bool mayWait = !operations.asArray().empty();
    std::optional<Clock::time_point> by;
    for (const auto& operation : operations.asArray()) {
        const auto decoded = decodeViewOperation(operation);
        if (!decoded) {
            mayWait = false;
            continue;
        }
        if (const auto* create = std::get_if<CreateOperation>(&*decoded)) {
            components_[create->tag] = managers_(*create->componentName);
            mayWait = false;
        } else if (const auto* release = std::get_if<DeleteOperation>(&*decoded)) {
            components_.erase(release->tag);
            mayWait = false;
        } else if (const auto* update = std::get_if<UpdateOperation>(&*decoded)) {
            if (!mayWait) continue;
            const auto found = components_.find(update->tag);
            if (found == components_.end() || !update->changedProps ||
                update->changedProps->empty() ||
                (update->removedNames && !update->removedNames->empty())) {
                mayWait = false;
                continue;
            }
            for (const auto& [name, value] : *update->changedProps) {
                const auto shown = shownBy(found->second, name, now);
                if (!shown) {
                    mayWait = false;
                    break;
                }
                by = by ? std::min(*by, *shown) : *shown;
            }
        } else {
            mayWait = false;
        }
    }
    return mayWait ? by : std::nullopt;
}

}  // namespace varnelo::host::detail
