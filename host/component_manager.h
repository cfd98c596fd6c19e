// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Component managers: one per script component type. A manager names the
// component, makes its views and declares its properties and direct events
// in its constructor; a registration object at namespace scope makes it
// known before main:
//
//   class LampViewManager final : public host::ComponentManager {
//   public:
//       LampViewManager() : ComponentManager("LampView") {
//           property("title", &Lamp::title);                        // string
//           property("lit", &Lamp::lit);                            // boolean
//           property("level", &Lamp::level);                        // number
//           property("mask", "NSEventModifierFlags", &Lamp::mask);  // custom type
//           directEvent("onPress", &Lamp::onPress);
//       }
//       std::shared_ptr<host::ComponentView> view() override {
//           return std::make_shared<Lamp>(eventDispatcher());
//       }
//   };
//   static const host::ComponentManagerRegistration<LampViewManager> lampRegistration;
//
// Field types: std::optional<std::string> ("string", initially absent),
// bool ("boolean"), double ("number"), or any T with a conversion registered
// under the given type name (host/value_conversions.h). A property the
// script removes is assigned its declared initial value (the `initial`
// argument, by default T{} / absent). A value of the wrong type for a string,
// boolean or number property is replaced by that initial value with a
// warning in the log; custom types leave every value to their conversion.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "host/component_view.h"
#include "host/value.h"
#include "host/value_conversions.h"

namespace varnelo::host {

class EventDispatcher;

// The script's handler for a direct event, as the component sees it: present
// while the script gave one.
struct DirectEventHandler {
    bool present = false;
    explicit operator bool() const { return present; }
};

struct PropertySpec {
    std::string name;
    std::string typeName;  // "string", "boolean", "number", "directEvent" or a conversion's name
    // Assigns `value` (absent: the initial value) to the view. Returns a
    // warning for the log, or an empty string.
    std::function<std::string(ComponentView& view, const Value& value)> assign;
    // For a property the desktop shows only on a grid of its own: the
    // first instant at which a change made at `now` can show. A batch that
    // changes only such properties may wait for the main loop's next
    // wake-up until then (MainQueue::postBy). Null: shown at once.
    using Clock = std::chrono::steady_clock;
    Clock::time_point (*shownBy)(Clock::time_point now) = nullptr;
};

class ComponentManager {
  public:
    // An empty name gives the class name without "Manager"
    // ("MenubarExtraViewManager" -> "MenubarExtraView").
    explicit ComponentManager(std::string componentName = {});
    virtual ~ComponentManager();
    ComponentManager(const ComponentManager&) = delete;
    ComponentManager& operator=(const ComponentManager&) = delete;

    // The view factory: one new view per component instance.
    // Thread: main.
    virtual std::shared_ptr<ComponentView> view() = 0;

    // Thread: any, after construction.
    const std::string& componentName() const { return componentName_; }
    const std::vector<PropertySpec>& properties() const { return properties_; }
    std::vector<std::string> directEvents() const;

    // The host's event dispatcher, for views that send events.
    // Thread: main.
    std::shared_ptr<EventDispatcher> eventDispatcher() const { return eventDispatcher_; }

  protected:
    // Declarations, in the order the component documents them.
    // Thread: the constructor's.
    template <class V>
    void property(std::string name, std::optional<std::string> V::*field,
                  const std::optional<std::string>& initial = std::nullopt);
    template <class V>
    void property(std::string name, bool V::*field, bool initial = false);
    template <class V>
    void property(std::string name, double V::*field, double initial = 0.0);
    template <class V, class T>
    void property(std::string name, std::string typeName, T V::*field, T initial = T{});
    template <class V>
    void directEvent(std::string name, DirectEventHandler V::*field);
    // Marks the declared property `name` as shown on a grid (see
    // PropertySpec::shownBy).
    void showOnGrid(const std::string& name, PropertySpec::Clock::time_point (*shownBy)(
                                                 PropertySpec::Clock::time_point now));

  private:
    friend class ViewRegistry;
    void addProperty(PropertySpec spec) { properties_.push_back(std::move(spec)); }

    std::string componentName_;
    std::vector<PropertySpec> properties_;
    std::shared_ptr<EventDispatcher> eventDispatcher_;
};

namespace detail {
std::string wrongTypeWarning(const std::string& property, std::string_view expected,
                             const Value& value);
std::string unknownConversionWarning(const std::string& property, const std::string& typeName);
template <class V>
V& viewAs(ComponentView& view) {
    return dynamic_cast<V&>(view);  // a manager's own views: a mismatch is a programming error
}
using ComponentManagerFactory = std::function<std::unique_ptr<ComponentManager>()>;
void registerComponentManagerClass(std::string className, ComponentManagerFactory factory);
std::string classNameOf(const std::type_info& type);
}  // namespace detail

// Registers a manager class; the host makes one instance at start, on the
// main thread. Declare one object per manager at namespace scope.
// Thread: static initialisation.
template <class Manager>
class ComponentManagerRegistration {
  public:
    ComponentManagerRegistration() {
        detail::registerComponentManagerClass(detail::classNameOf(typeid(Manager)), [] {
            return std::unique_ptr<ComponentManager>(std::make_unique<Manager>());
        });
    }
};

template <class V>
void ComponentManager::property(std::string name, std::optional<std::string> V::*field,
                                const std::optional<std::string>& initial) {
    std::string n = name;
    addProperty({std::move(name), "string",
                 [n, field, initial](ComponentView& view, const Value& v) -> std::string {
                     auto& target = detail::viewAs<V>(view).*field;
                     if (v.isString()) {
                         target = v.asString();
                         return {};
                     }
                     target = initial;
                     return v.isAbsent() ? std::string{} : detail::wrongTypeWarning(n, "string", v);
                 }});
}

template <class V>
void ComponentManager::property(std::string name, bool V::*field, bool initial) {
    std::string n = name;
    addProperty({std::move(name), "boolean",
                 [n, field, initial](ComponentView& view, const Value& v) -> std::string {
                     auto& target = detail::viewAs<V>(view).*field;
                     if (v.isBool()) {
                         target = v.asBool();
                         return {};
                     }
                     target = initial;
                     return v.isAbsent() ? std::string{}
                                         : detail::wrongTypeWarning(n, "boolean", v);
                 }});
}

template <class V>
void ComponentManager::property(std::string name, double V::*field, double initial) {
    std::string n = name;
    addProperty({std::move(name), "number",
                 [n, field, initial](ComponentView& view, const Value& v) -> std::string {
                     auto& target = detail::viewAs<V>(view).*field;
                     if (v.isNumber()) {
                         target = v.asNumber();
                         return {};
                     }
                     target = initial;
                     return v.isAbsent() ? std::string{} : detail::wrongTypeWarning(n, "number", v);
                 }});
}

template <class V, class T>
void ComponentManager::property(std::string name, std::string typeName, T V::*field, T initial) {
    std::string n = name;
    std::string t = typeName;
    addProperty({std::move(name), std::move(typeName),
                 [n, t, field, initial](ComponentView& view, const Value& v) -> std::string {
                     auto& target = detail::viewAs<V>(view).*field;
                     if (v.isAbsent()) {
                         target = initial;
                         return {};
                     }
                     std::optional<T> converted = convertValue<T>(t, v);
                     if (!converted) {
                         target = initial;
                         return detail::unknownConversionWarning(n, t);
                     }
                     target = std::move(*converted);
                     return {};
                 }});
}

template <class V>
void ComponentManager::directEvent(std::string name, DirectEventHandler V::*field) {
    addProperty({std::move(name), "directEvent",
                 [field](ComponentView& view, const Value& v) -> std::string {
                     // The script sends `true` while it has a handler.
                     (detail::viewAs<V>(view).*field).present = v.isBool() && v.asBool();
                     return {};
                 }});
}

}  // namespace varnelo::host
