// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Component events: a component hands the dispatcher an event object; the
// dispatcher delivers it, asynchronously and in order, to the handler the
// script gave that component ("onItemPress" travels as "topItemPress").

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "host/value.h"

namespace varnelo::host {

class ScriptBridge;

class ComponentEvent {
  public:
    virtual ~ComponentEvent() = default;
    // The tag of the component that sends the event.
    virtual std::int64_t viewTag() const = 0;
    // The event's name as the component declares it, e.g. "onItemPress".
    virtual std::string eventName() const = 0;
    // Whether an undelivered event with the same tag, name and coalescing key
    // may be replaced by this one.
    virtual bool canCoalesce() const = 0;
    virtual std::uint16_t coalescingKey() const { return 0; }
    // The delivery arguments of the host's call for component events:
    // [tag, normalised name] or [tag, normalised name, body object].
    virtual Value::Array arguments() const = 0;
};

// "onItemPress" -> "topItemPress"; "topX" stays; other names get "top" and a
// capital first letter.
// Thread: any.
std::string normalizeEventName(std::string_view name);

// An event with a tag, a name and an optional body object.
class BasicComponentEvent final : public ComponentEvent {
  public:
    BasicComponentEvent(std::int64_t tag, std::string name, Value body = {},
                        bool canCoalesce = false);
    std::int64_t viewTag() const override { return tag_; }
    std::string eventName() const override { return name_; }
    bool canCoalesce() const override { return canCoalesce_; }
    Value::Array arguments() const override;

  private:
    std::int64_t tag_;
    std::string name_;
    Value body_;
    bool canCoalesce_;
};

class EventDispatcher {
  public:
    explicit EventDispatcher(std::shared_ptr<ScriptBridge> bridge);
    ~EventDispatcher();
    EventDispatcher(const EventDispatcher&) = delete;
    EventDispatcher& operator=(const EventDispatcher&) = delete;

    // Queues `event` for delivery to its component's script handler. Events
    // are delivered in the order they were sent; a coalescable event replaces
    // an undelivered one of the same tag, name and key.
    // Thread: main.
    void sendEvent(std::unique_ptr<ComponentEvent> event);

  private:
    void flush();

    std::shared_ptr<ScriptBridge> bridge_;
    std::deque<std::unique_ptr<ComponentEvent>> pending_;  // main thread only
    bool flushScheduled_ = false;
    std::shared_ptr<bool> alive_;
};

}  // namespace varnelo::host
