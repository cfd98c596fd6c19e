// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Internal: the way from any thread to the script thread, shared by modules,
// promises and the event dispatcher. Tasks posted after the host has closed
// are dropped.

#include <JavaScriptCore/JavaScript.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "host/value.h"
#include "platform/core/main_queue.h"

namespace varnelo::host {

class ScriptRuntime;

class ScriptBridge : public std::enable_shared_from_this<ScriptBridge> {
  public:
    explicit ScriptBridge(GMainContext* scriptContext);

    using Task = std::function<void(ScriptRuntime&)>;

    // Runs `task` on the script thread, after the current script work, in
    // posting order. Never inline.
    // Thread: any.
    void post(Task task);

    // Thread: any.
    bool isScriptThread() const { return queue_.isCurrent(); }
    bool isOpen() const { return open_.load(std::memory_order_acquire); }

    // Called by the host: the runtime exists (script thread) / is gone.
    void attach(ScriptRuntime* runtime) { runtime_ = runtime; }
    void close() { open_.store(false, std::memory_order_release); }

    platform::MainQueue& queue() { return queue_; }

  private:
    platform::MainQueue queue_;
    ScriptRuntime* runtime_ = nullptr;  // touched only on the script thread
    std::atomic<bool> open_{true};
};

}  // namespace varnelo::host
