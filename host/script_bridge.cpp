// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/detail/script_bridge.h"

#include <utility>

namespace varnelo::host {

ScriptBridge::ScriptBridge(GMainContext* scriptContext) : queue_(scriptContext) {}

void ScriptBridge::post(Task task) {
    if (!isOpen()) return;
    queue_.post([self = shared_from_this(), task = std::move(task)] {
        if (self->runtime_) task(*self->runtime_);
    });
}

}  // namespace varnelo::host
