// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Internal: which of the script's view batches may wait for the main
// loop's next wake-up, and until when. A batch may wait when all it does
// is change properties that the desktop shows only on a grid of its own
// (PropertySpec::shownBy, the status item's title): it changes nothing
// the user sees before the grid point anyway. The tags' components are
// learnt from the batches themselves, which carry every creation and
// deletion.
//
// Thread: the script's, one batch at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "host/component_manager.h"
#include "host/value.h"

namespace varnelo::host::detail {

class BatchPacing {
  public:
    using Clock = PropertySpec::Clock;
    // The manager of a component name, or null. Thread: the script's.
    using Managers = std::function<const ComponentManager*(const std::string& componentName)>;

    explicit BatchPacing(Managers managers) : managers_(std::move(managers)) {}

    // The latest instant at which `operations` (a batch made at `now`) must
    // be applied, or nothing when it must be applied at once.
    std::optional<Clock::time_point> latest(const Value& operations, Clock::time_point now);

  private:
    Managers managers_;
    std::unordered_map<std::int64_t, const ComponentManager*> components_;  // by tag
};

}  // namespace varnelo::host::detail
