// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Native modules: objects the script reaches as `NativeModules.<name>`.
//
// A module derives from NativeModule, exports its commands in its
// constructor, and registers itself at namespace scope so that it is known
// before `main` runs:
//
//   class Clock final : public host::NativeModule {
//   public:
//       Clock() {
//           exportCommand("setRate", &Clock::setRate);  // setRate(int64)
//           exportCommand("now", &Clock::now);          // returns a Promise
//       }
//       void setRate(std::int64_t rate);
//       void now(host::Promise promise);
//   };
//   static const host::ModuleRegistration<Clock> clockRegistration{"Clock"};
//
// Every command is asynchronous: the script's call converts its arguments
// on the script thread (a wrong count or type throws a TypeError there and
// queues nothing), queues the call on the module's own serial command queue
// and returns at once. Commands of one module run one at a time in call
// order on that queue, never on the main or the script thread.
//
// Argument types: bool (a script boolean), std::int64_t (a finite whole
// number that fits 64 bits), double (a number), std::string (a string),
// host::Value (anything). A last parameter of type host::Promise makes a
// promise command: the script gets a Promise and the command settles it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "host/promise.h"
#include "host/value.h"

namespace varnelo::platform {
class SerialQueue;
}

namespace varnelo::host {

class ModuleContext;

enum class ArgumentType { Bool, Int64, Double, String, Any };

struct CommandSpec {
    std::string name;
    std::vector<ArgumentType> arguments;  // excluding the promise
    bool returnsPromise = false;
    // Runs on the command queue with arguments already checked and converted
    // (each Value holds the kind its ArgumentType asks for).
    // `promise` is null for commands without one.
    std::function<void(std::vector<Value>& arguments, const Promise* promise)> invoke;
    // Optional: a further look at the converted arguments on the script
    // thread. A message makes the call throw a TypeError with it and queue
    // nothing, as a wrong type does.
    std::function<std::optional<std::string>(const std::vector<Value>& arguments)> check;
};

class NativeModule : public std::enable_shared_from_this<NativeModule> {
  public:
    NativeModule();
    virtual ~NativeModule();
    NativeModule(const NativeModule&) = delete;
    NativeModule& operator=(const NativeModule&) = delete;

    // The name the script knows this module by.
    // Thread: any (fixed before the script sees the module).
    const std::string& moduleName() const { return moduleName_; }

    // The module's serial command queue: every command runs there. Modules
    // may post their own work to it.
    // Thread: any, once the host has set the module up (before setUp()).
    platform::SerialQueue& commandQueue() const;

    // Called once by the host right after construction, on the thread that
    // created the module: the main thread for modules registered with
    // MainThreadSetup::required, otherwise the script thread. The command
    // queue exists by then.
    virtual void setUp() {}

    // Called once at the host's teardown, on the command queue, after the
    // last command. Modules stop their work here (engines, timers).
    virtual void invalidate() {}

    const std::vector<CommandSpec>& commands() const { return commands_; }

  protected:
    // Declares a command. `method` is a member function of the derived class
    // returning void; see the header comment for the parameter types.
    // Thread: the constructor's.
    template <class M, class... Args>
    void exportCommand(std::string name, void (M::*method)(Args...));

    // Gives the exported command `name` a check of its arguments (see
    // CommandSpec::check); it must not touch the module's state.
    // Thread: the constructor's.
    void checkArguments(const std::string& name, decltype(CommandSpec::check) check);

  private:
    friend class ModuleRegistry;
    friend class EventEmitterModule;
    friend class ScriptRuntime;

    std::string moduleName_;
    std::vector<CommandSpec> commands_;
    ModuleContext* context_ = nullptr;  // set by the host before setUp()
    std::shared_ptr<ModuleContext> contextHolder_;
};

enum class MainThreadSetup { notRequired, required };

// Registers a module class under `name`; an empty name gives the class name
// (without namespaces). Declare one object per module at namespace scope.
// Thread: static initialisation.
template <class M>
class ModuleRegistration {
  public:
    explicit ModuleRegistration(const std::string& name = {},
                                MainThreadSetup setup = MainThreadSetup::notRequired);
};

// ---- implementation details below ----

namespace detail {

// Each argument type, stated once: the enumerator commands are described
// with, what the script must pass (checked on the script thread, before the
// call is queued) and how the command reads it back.
//   expected:   for the message when a value does not fit ("a boolean");
//   accepts:    whether a converted script value fits;
//   wholeValue: the script value is converted whole (arrays, objects) rather
//               than as a single boolean, number or string.
template <class T>
struct ArgumentTraits;
template <>
struct ArgumentTraits<bool> {
    static constexpr ArgumentType type = ArgumentType::Bool;
    static constexpr std::string_view expected = "a boolean";
    static constexpr bool wholeValue = false;
    static bool accepts(const Value& v) { return v.isBool(); }
    static bool from(const Value& v) { return v.asBool(); }
};
template <>
struct ArgumentTraits<std::int64_t> {
    static constexpr ArgumentType type = ArgumentType::Int64;
    static constexpr std::string_view expected =
        "an integer (a finite whole number that fits 64 bits)";
    static constexpr bool wholeValue = false;
    static bool accepts(const Value& v) { return v.asInt64().has_value(); }
    static std::int64_t from(const Value& v) { return *v.asInt64(); }
};
template <>
struct ArgumentTraits<double> {
    static constexpr ArgumentType type = ArgumentType::Double;
    static constexpr std::string_view expected = "a number";
    static constexpr bool wholeValue = false;
    static bool accepts(const Value& v) { return v.isNumber(); }
    static double from(const Value& v) { return v.asNumber(); }
};
template <>
struct ArgumentTraits<std::string> {
    static constexpr ArgumentType type = ArgumentType::String;
    static constexpr std::string_view expected = "a string";
    static constexpr bool wholeValue = false;
    static bool accepts(const Value& v) { return v.isString(); }
    static std::string from(const Value& v) { return v.asString(); }
};
template <>
struct ArgumentTraits<Value> {
    static constexpr ArgumentType type = ArgumentType::Any;
    static constexpr std::string_view expected = "any value";
    static constexpr bool wholeValue = true;
    static bool accepts(const Value&) { return true; }
    static Value from(const Value& v) { return v; }
};

// The traits of one ArgumentType, for code that holds the enumerator only.
struct ArgumentRule {
    ArgumentType type;
    std::string_view expected;
    bool wholeValue;
    bool (*accepts)(const Value&);
};
template <class T>
constexpr ArgumentRule argumentRuleOf() {
    using Traits = ArgumentTraits<T>;
    return {Traits::type, Traits::expected, Traits::wholeValue, &Traits::accepts};
}
// In the order of ArgumentType.
inline constexpr ArgumentRule kArgumentRules[] = {
    argumentRuleOf<bool>(), argumentRuleOf<std::int64_t>(), argumentRuleOf<double>(),
    argumentRuleOf<std::string>(), argumentRuleOf<Value>()};
static_assert([] {
    std::size_t i = 0;
    for (const auto& rule : kArgumentRules) {
        if (static_cast<std::size_t>(rule.type) != i++) return false;
    }
    return true;
}());
// Thread: any.
constexpr const ArgumentRule& argumentRule(ArgumentType type) {
    return kArgumentRules[static_cast<std::size_t>(type)];
}

template <class... Args>
struct LastIsPromise : std::false_type {};
template <class Only>
struct LastIsPromise<Only> : std::is_same<std::decay_t<Only>, Promise> {};
template <class First, class... Rest>
requires(sizeof...(Rest) > 0) struct LastIsPromise<First, Rest...> : LastIsPromise<Rest...> {
};

template <class M, class... Args, std::size_t... I>
void callPlain(M& module, void (M::*method)(Args...), std::vector<Value>& args,
               std::index_sequence<I...>) {
    (module.*method)(ArgumentTraits<std::decay_t<Args>>::from(args[I])...);
}

template <class M, class MethodPtr, class Tuple, std::size_t... I>
void callWithPromise(M& module, MethodPtr method, std::vector<Value>& args, Promise promise,
                     std::index_sequence<I...>) {
    (module.*method)(ArgumentTraits<std::decay_t<std::tuple_element_t<I, Tuple>>>::from(args[I])...,
                     std::move(promise));
}

std::string classNameOf(const std::type_info& type);

using ModuleFactory = std::function<std::shared_ptr<NativeModule>()>;
void registerModuleClass(std::string name, std::string className, MainThreadSetup setup,
                         ModuleFactory factory);

}  // namespace detail

template <class M, class... Args>
void NativeModule::exportCommand(std::string name, void (M::*method)(Args...)) {
    static_assert(std::is_base_of_v<NativeModule, M>);
    CommandSpec spec;
    spec.name = std::move(name);
    auto* self = static_cast<M*>(this);
    if constexpr (detail::LastIsPromise<Args...>::value) {
        using Tuple = std::tuple<Args...>;
        constexpr std::size_t n = sizeof...(Args) - 1;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (spec.arguments.push_back(
                 detail::ArgumentTraits<std::decay_t<std::tuple_element_t<I, Tuple>>>::type),
             ...);
        }
        (std::make_index_sequence<n>{});
        spec.returnsPromise = true;
        spec.invoke = [self, method](std::vector<Value>& args, const Promise* promise) {
            detail::callWithPromise<M, decltype(method), Tuple>(*self, method, args, *promise,
                                                                std::make_index_sequence<n>{});
        };
    } else {
        (spec.arguments.push_back(detail::ArgumentTraits<std::decay_t<Args>>::type), ...);
        spec.invoke = [self, method](std::vector<Value>& args, const Promise*) {
            detail::callPlain(*self, method, args, std::index_sequence_for<Args...>{});
        };
    }
    commands_.push_back(std::move(spec));
}

template <class M>
ModuleRegistration<M>::ModuleRegistration(const std::string& name, MainThreadSetup setup) {
    static_assert(std::is_base_of_v<NativeModule, M>);
    detail::registerModuleClass(name, detail::classNameOf(typeid(M)), setup, [] {
        return std::static_pointer_cast<NativeModule>(std::make_shared<M>());
    });
}

}  // namespace varnelo::host
