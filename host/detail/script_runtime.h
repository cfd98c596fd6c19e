// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Internal: the JavaScript side of the host, living on the script thread: the
// global context, the globals given to every bundle (script_globals.cpp,
// timers in script_timers.cpp), module objects and their commands
// (script_commands.cpp), promise settling (script_promises.cpp) and the
// calls into the bundle's receiver.

#include <JavaScriptCore/JavaScript.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/detail/jsc.h"
#include "host/detail/script_timers.h"
#include "host/promise.h"
#include "host/value.h"

namespace varnelo::host {

class IdleCodeRelease;
class ModuleRegistry;
class NativeModule;
class ScriptBridge;
class ViewRegistry;
namespace detail {
struct PromiseState;
}

class ScriptRuntime;

// A native function the runtime puts on a script object under `name`.
// Thread: script.
struct GlobalFunction {
    using Call = JSValueRef (*)(ScriptRuntime& runtime, JSContextRef ctx, size_t argc,
                                const JSValueRef argv[], JSValueRef* exception);
    const char* name;
    Call call;
};

struct RuntimeHooks {
    // Reports a fatal error; does not return in the product.
    std::function<void(int status, const std::string& message)> fatal;
    // Hands a converted batch of view operations to the main thread.
    std::function<void(Value operations)> applyBatch;
    // Answers the view configuration of a component: {directEvents: [...]} or
    // absent for an unknown one. Thread: script.
    std::function<Value(const std::string& componentName)> viewConfig;
};

class ScriptRuntime {
  public:
    // Creates the global context; the caller has pushed the script thread's
    // main context as thread default.
    // Thread: script.
    ScriptRuntime(std::shared_ptr<ScriptBridge> bridge, ModuleRegistry& modules,
                  RuntimeHooks hooks);
    ~ScriptRuntime();
    ScriptRuntime(const ScriptRuntime&) = delete;
    ScriptRuntime& operator=(const ScriptRuntime&) = delete;

    JSGlobalContextRef context() const { return context_; }

    // Evaluates `source` as the bundle, then runs `appKey` through the
    // bundle's AppRegistry. Fatal on an exception or a missing registry.
    void runBundle(const std::u16string& source, const std::string& sourceUrl,
                   const std::string& appKey, std::int64_t rootTag,
                   const Value::Object& initialProps);

    void settlePromise(detail::PromiseState& state, bool resolved, const Value& value,
                       const std::string& code, const std::string& message,
                       const std::optional<NativeError>& error);
    void emitModuleEvent(const std::string& moduleName, const std::string& eventName,
                         const Value::Object& body);
    void dispatchViewEvents(const std::vector<Value::Array>& events);

    // Reports an exception that escaped into native code as fatal; once the
    // host has closed (the application quits), only logs that the script
    // was stopped.
    void fatalException(JSValueRef exception, const std::string& where);

    // A TypeError with `message`, to throw into the script.
    JSValueRef makeTypeError(JSContextRef ctx, const std::string& message) const;

    ScriptTimers& timers() { return *timers_; }

  private:
    friend struct ScriptGlobals;  // the functions of script_globals.cpp

    void installGlobals();
    void installFunctions(JSObjectRef object, std::span<const GlobalFunction> functions);
    JSValueRef moduleObject(const std::string& name);
    JSValueRef callCommand(JSContextRef ctx, const std::shared_ptr<NativeModule>& module,
                           std::size_t index, size_t argc, const JSValueRef argv[],
                           JSValueRef* exception);
    // `where` says what was running, for an exception's report; asked only
    // then.
    void callReceiver(const char* method, const jsc::ArgumentList& args,
                      const std::function<std::string()>& where);

    using Clock = std::chrono::steady_clock;

    std::shared_ptr<ScriptBridge> bridge_;
    ModuleRegistry& modules_;
    RuntimeHooks hooks_;
    JSGlobalContextRef context_ = nullptr;
    jsc::Protected receiver_;
    jsc::Protected typeErrorConstructor_;
    jsc::Protected errorConstructor_;
    std::map<std::string, jsc::Protected> moduleObjects_;
    std::unique_ptr<ScriptTimers> timers_;  // gone before the context
    std::unique_ptr<IdleCodeRelease> idleCodeRelease_;
    bool reportedEnd_ = false;  // the quit's ending of the script is logged once
    Clock::time_point origin_ = Clock::now();
};

}  // namespace varnelo::host
