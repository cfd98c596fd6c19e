// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/event_emitter.h"

#include <algorithm>
#include <utility>

#include "host/detail/module_context.h"
#include "host/detail/script_bridge.h"
#include "host/detail/script_runtime.h"
#include "platform/core/log.h"

namespace varnelo::host {

using platform::logLine;

EventEmitterModule::EventEmitterModule() {
    exportCommand("addListener", &EventEmitterModule::addListener);
    exportCommand("removeListeners", &EventEmitterModule::removeListeners);
}

// By value, as every command takes its arguments: the command table converts
// each script argument into the parameter's own type.
void EventEmitterModule::addListener(
    std::string eventName) {  // NOLINT(performance-unnecessary-value-param)
    auto events = supportedEvents();
    if (std::find(events.begin(), events.end(), eventName) == events.end()) {
        logLine("[host] " + moduleName() + ": a listener for the undeclared event \"" + eventName +
                "\" will receive nothing");
    }
    // fetch_add returns the count before the addition, so just the step from 0 to 1 starts
    // observing. An undeclared name is counted as well, which keeps later removals in balance.
    if (listenerCount_.fetch_add(1, std::memory_order_acq_rel) == 0) startObserving();
}

void EventEmitterModule::removeListeners(std::int64_t count) {
    if (count <= 0) return;  // removes nobody
    std::int64_t now = listenerCount_.load(std::memory_order_acquire);
    // Clamped at 0: from 2 listeners, removing 5 leaves 0 and removing 1 leaves 1.
    std::int64_t next = count > now ? 0 : now - count;
    if (count > now) {
        logLine("[host] " + moduleName() + ": removeListeners(" + std::to_string(count) +
                ") with only " + std::to_string(now) + " listeners");
    }
    listenerCount_.store(next, std::memory_order_release);
    if (next == 0) stopObserving();
}

void EventEmitterModule::tearDownListeners() {
    if (listenerCount_.load(std::memory_order_acquire) > 0) {
        // Cleared before stopObserving, so whatever that override sends is dropped.
        listenerCount_.store(0, std::memory_order_release);
        stopObserving();
    }
}

void EventEmitterModule::sendEvent(const std::string& name, Value::Object body) {
    std::call_once(eventsKnown_, [this] { events_ = supportedEvents(); });
    if (std::find(events_.begin(), events_.end(), name) == events_.end()) {
        logLine("[host] " + moduleName() + ": event \"" + name +
                "\" is not among its declared events; refused");
        return;
    }
    if (listenerCount() == 0 || !context_) {
        logLine("[host] warning: " + moduleName() + " sent \"" + name +
                "\" with no listeners; dropped");
        return;
    }
    context_->bridge->post(
        [module = moduleName(), name, body = std::move(body)](ScriptRuntime& runtime) {
            runtime.emitModuleEvent(module, name, body);
        });
}

}  // namespace varnelo::host
