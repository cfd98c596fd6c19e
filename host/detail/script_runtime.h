#pragma once
// Internal: the JavaScript side of the host, living on the script thread: the
// global context, the globals given to every bundle, timers, module objects
// and the calls into the bundle's receiver.

#include <JavaScriptCore/JavaScript.h>
#include <glib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/promise.h"
#include "host/value.h"

namespace varnelo::host {

class ModuleRegistry;
class NativeModule;
class ScriptBridge;
class ViewRegistry;
namespace detail {
struct PromiseState;
}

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

    // Script-thread state used by the static JSC callbacks.
    struct Timer {
        JSObjectRef function;
        std::vector<JSValueRef> arguments;
        std::chrono::milliseconds interval;
        bool repeats;
    };

  private:
    void installGlobals();
    JSValueRef moduleObject(const std::string& name);
    JSValueRef callCommand(JSContextRef ctx, const std::shared_ptr<NativeModule>& module,
                           std::size_t index, size_t argc, const JSValueRef argv[],
                           JSValueRef* exception);
    void callReceiver(const char* method, std::vector<JSValueRef> args, const std::string& where);

    // Timers: ordered by (deadline, sequence) so equal deadlines keep order.
    std::uint64_t addTimer(Timer timer, std::chrono::milliseconds delay);
    void clearTimer(std::uint64_t id);
    void armTimerSource();
    static gboolean fireTimers(gpointer self);

    std::shared_ptr<ScriptBridge> bridge_;
    ModuleRegistry& modules_;
    RuntimeHooks hooks_;
    JSGlobalContextRef context_ = nullptr;
    JSObjectRef receiver_ = nullptr;  // protected
    JSObjectRef typeErrorConstructor_ = nullptr;
    JSObjectRef errorConstructor_ = nullptr;
    std::map<std::string, JSObjectRef> moduleObjects_;  // protected

    using Clock = std::chrono::steady_clock;
    std::map<std::uint64_t, Timer> timers_;
    std::map<std::pair<Clock::time_point, std::uint64_t>, std::uint64_t> timerQueue_;
    std::map<std::uint64_t, Clock::time_point> timerDeadline_;
    std::uint64_t nextTimerId_ = 1;
    std::uint64_t nextTimerSequence_ = 0;
    GSource* timerSource_ = nullptr;
    bool reportedEnd_ = false;  // the quit's ending of the script is logged once
    Clock::time_point timerSourceDeadline_{};
    Clock::time_point origin_ = Clock::now();
};

}  // namespace varnelo::host
