// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Internal: the shared state behind host::Promise.

#include <JavaScriptCore/JavaScript.h>

#include <atomic>
#include <memory>
#include <string>

#include "host/detail/jsc.h"
#include "host/detail/script_bridge.h"

namespace varnelo::host::detail {

struct PromiseState {
    // Thread: script.
    PromiseState(std::shared_ptr<ScriptBridge> scriptBridge, std::string what,
                 jsc::Protected resolveFunction, jsc::Protected rejectFunction)
        : bridge(std::move(scriptBridge)),
          label(std::move(what)),
          resolve(std::move(resolveFunction)),
          reject(std::move(rejectFunction)) {}
    // Thread: any; the last holder may be a command queue, so what is still
    // held is handed back to the script thread to be released there.
    ~PromiseState();

    std::shared_ptr<ScriptBridge> bridge;
    std::string label;  // "Module.command", for log lines
    // The promise's settling functions; read and released only on the
    // script thread.
    jsc::Protected resolve;
    jsc::Protected reject;
    std::atomic<bool> settled{false};
};

}  // namespace varnelo::host::detail
