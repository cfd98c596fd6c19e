// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/event_dispatcher.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "host/detail/script_bridge.h"
#include "host/detail/script_protocol.h"
#include "host/detail/script_runtime.h"
#include "platform/core/main_queue.h"

namespace varnelo::host {

// "onItemPress" and "itemPress" both become "topItemPress", which itself passes unchanged; an
// empty name gives "top".
std::string normalizeEventName(std::string_view name) {
    using detail::kDeliveredEventPrefix;
    using detail::kHandlerEventPrefix;
    if (name.starts_with(kDeliveredEventPrefix)) return std::string(name);
    if (name.starts_with(kHandlerEventPrefix)) {
        return std::string(kDeliveredEventPrefix) +
               std::string(name.substr(kHandlerEventPrefix.size()));
    }
    std::string out = std::string(kDeliveredEventPrefix) + std::string(name);
    const std::size_t first = kDeliveredEventPrefix.size();
    if (out.size() > first)
        out[first] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[first])));
    return out;
}

BasicComponentEvent::BasicComponentEvent(std::int64_t tag, std::string name, Value body,
                                         bool canCoalesce)
    : tag_(tag), name_(std::move(name)), body_(std::move(body)), canCoalesce_(canCoalesce) {}

Value::Array BasicComponentEvent::arguments() const {
    Value::Array args{Value(tag_), Value(normalizeEventName(name_))};
    // An absent body is left out, so the array then has two elements, not three.
    if (!body_.isAbsent()) args.push_back(body_);
    return args;
}

EventDispatcher::EventDispatcher(std::shared_ptr<ScriptBridge> bridge)
    : bridge_(std::move(bridge)), alive_(std::make_shared<bool>(true)) {}

// A flush still queued shares this flag, so it can read it after the dispatcher is gone and leave
// `this` untouched.
EventDispatcher::~EventDispatcher() {
    *alive_ = false;
}

void EventDispatcher::sendEvent(std::unique_ptr<ComponentEvent> event) {
    if (!event) return;
    if (event->canCoalesce()) {
        auto same = std::find_if(pending_.begin(), pending_.end(), [&](const auto& e) {
            return e->canCoalesce() && e->viewTag() == event->viewTag() &&
                   e->eventName() == event->eventName() &&
                   e->coalescingKey() == event->coalescingKey();
        });
        // The newer event joins at the end of the queue instead of taking the old one's place.
        if (same != pending_.end()) pending_.erase(same);
    }
    pending_.push_back(std::move(event));
    if (!flushScheduled_) {
        flushScheduled_ = true;
        // Deliver after the current main-thread work, all pending at once.
        platform::MainQueue::shared().post([this, alive = alive_] {
            if (*alive) flush();
        });
    }
}

void EventDispatcher::flush() {
    flushScheduled_ = false;
    std::vector<Value::Array> events;
    // Arguments are built here, so the event objects themselves never reach the script thread.
    for (auto& e : pending_) events.push_back(e->arguments());
    pending_.clear();
    if (events.empty()) return;
    bridge_->post([events = std::move(events)](ScriptRuntime& runtime) {
        runtime.dispatchViewEvents(events);
    });
}

}  // namespace varnelo::host
