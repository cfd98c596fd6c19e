// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Native modules that send events to the script. The base exports the two
// commands the script's NativeEventEmitter uses, `addListener(eventName)` and
// `removeListeners(count)`, and keeps the module's listener count:
//
//   class Ticker final : public host::EventEmitterModule {
//   public:
//       std::vector<std::string> supportedEvents() const override { return {"onTick"}; }
//       void startObserving() override { ... }   // first listener (command queue)
//       void stopObserving() override { ... }    // no listeners left (command queue)
//       void tick() { sendEvent("onTick", host::Value::Object{{"n", 1}}); }
//   };

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "host/native_module.h"

namespace varnelo::host {

class EventEmitterModule : public NativeModule {
  public:
    EventEmitterModule();

    // The event names this module may send; others are refused.
    // Thread: any; the answer must not change.
    virtual std::vector<std::string> supportedEvents() const = 0;

    // The listener count rose from 0 to 1.
    // Thread: the command queue.
    virtual void startObserving() {}

    // The listener count fell to 0; also on every further removal at 0, and
    // at teardown while listeners remain.
    // Thread: the command queue.
    virtual void stopObserving() {}

    // Sends an event. While the script listens, `body` reaches its listeners
    // asynchronously and in the order of the calls; otherwise the event is
    // dropped with a warning in the log. An undeclared name is refused with a
    // log line.
    // Thread: any. Real-time safe: no (allocates, posts to the script thread).
    void sendEvent(const std::string& name, Value::Object body = {});

    // The script's current listener count for this module.
    // Thread: any.
    std::int64_t listenerCount() const { return listenerCount_.load(std::memory_order_acquire); }

  private:
    friend class ModuleRegistry;

    void addListener(std::string eventName);
    void removeListeners(std::int64_t count);
    // At teardown, on the command queue.
    void tearDownListeners();

    // Written only on the command queue; read anywhere by sendEvent.
    std::atomic<std::int64_t> listenerCount_{0};
    // supportedEvents(), asked once: it does not change, and sendEvent
    // runs for every event.
    std::once_flag eventsKnown_;
    std::vector<std::string> events_;
};

}  // namespace varnelo::host
