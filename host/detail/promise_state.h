#pragma once
// Internal: the shared state behind host::Promise.

#include <JavaScriptCore/JavaScript.h>

#include <atomic>
#include <memory>
#include <string>

#include "host/detail/script_bridge.h"

namespace varnelo::host::detail {

struct PromiseState {
    PromiseState(std::shared_ptr<ScriptBridge> scriptBridge, std::string what,
                 JSObjectRef resolveFunction, JSObjectRef rejectFunction)
        : bridge(std::move(scriptBridge)),
          label(std::move(what)),
          resolve(resolveFunction),
          reject(rejectFunction) {}
    ~PromiseState();

    std::shared_ptr<ScriptBridge> bridge;
    std::string label;  // "Module.command", for log lines
    // Protected script functions; read and released only on the script thread.
    JSObjectRef resolve;
    JSObjectRef reject;
    std::atomic<bool> settled{false};
};

}  // namespace varnelo::host::detail
