// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Internal: what the host keeps for each module instance.

#include <memory>
#include <string>

#include "host/detail/script_bridge.h"
#include "platform/core/serial_queue.h"

namespace varnelo::host {

class ModuleContext {
  public:
    ModuleContext(const std::string& name, std::shared_ptr<ScriptBridge> scriptBridge)
        : moduleName(name),
          bridge(std::move(scriptBridge)),
          queue(std::make_unique<platform::SerialQueue>(queueLabel(name))) {}

    static std::string queueLabel(const std::string& name) { return "cmd." + name; }

    std::string moduleName;
    std::shared_ptr<ScriptBridge> bridge;
    std::unique_ptr<platform::SerialQueue> queue;  // reset at teardown (joins)
};

}  // namespace varnelo::host
