#include "host/detail/script_runtime.h"

#include <jsc/jsc.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "host/detail/jsc.h"
#include "host/detail/module_context.h"
#include "host/detail/promise_state.h"
#include "host/detail/registries.h"
#include "host/detail/script_bridge.h"
#include "platform/core/log.h"

// Exported by libjavascriptcoregtk-4.1 but declared only in a private header:
// the callback receives (promise, reason) for every rejection that is still
// unhandled when the microtask queue has drained.
extern "C" JS_EXPORT void JSGlobalContextSetUnhandledRejectionCallback(JSGlobalContextRef ctx,
                                                                       JSObjectRef function,
                                                                       JSValueRef* exception);

// Also exported without a public header: JavaScriptCore's watchdog. Once
// script has run for `limit` seconds of CPU time since it was entered, the
// callback is asked whether to end it; false lets it run for another limit.
// Ending throws an exception that script cannot catch.
extern "C" {
typedef bool (*JSShouldTerminateCallback)(JSContextRef ctx, void* context);
JS_EXPORT void JSContextGroupSetExecutionTimeLimit(JSContextGroupRef group, double limit,
                                                   JSShouldTerminateCallback callback,
                                                   void* context);
JS_EXPORT void JSContextGroupClearExecutionTimeLimit(JSContextGroupRef group);
}

namespace varnelo::host {

using platform::logLine;

namespace {

// How often a script that keeps the thread busy is asked whether it must end
// (it must once the host has closed, on the way to quitting): a busy loop in
// the bundle never holds a quit up for longer than this much CPU time. Each
// entry into the script arms a timer this long, and every timer that runs
// out wakes two of the engine's threads; at 50 ms, typing woke them some 45
// times a second for nothing, at this period about 6.
constexpr double kScriptCheckSeconds = 0.2;

bool scriptMustEnd(JSContextRef context, void* bridge) {
    if (!static_cast<const ScriptBridge*>(bridge)->isOpen()) return true;
    // JavaScriptCore's watchdog does not arm its timer again after a callback
    // that lets the script go on (it takes the spent deadline for a new one),
    // so a script still busy at its first check would never be asked again.
    // Setting the limit anew from here arms the next check.
    JSContextGroupSetExecutionTimeLimit(JSContextGetGroup(context), kScriptCheckSeconds,
                                        &scriptMustEnd, bridge);
    return false;
}

// Timers and microtasks live in the bundle's world; this small prelude gives
// the bundle the parts that are easiest written in script.
constexpr const char* kPrelude = R"JS(
(function (g, host) {
  g.queueMicrotask = function queueMicrotask(callback) {
    if (typeof callback !== "function") {
      throw new TypeError("queueMicrotask: the argument must be a function");
    }
    Promise.resolve().then(function () {
      try { callback(); } catch (e) { host.reportFatal(e, "a microtask"); }
    });
  };
})(globalThis, globalThis.__varneloHost);
)JS";

std::string typeDescription(JSContextRef ctx, JSValueRef v) {
    switch (JSValueGetType(ctx, v)) {
        case kJSTypeUndefined:
            return "undefined";
        case kJSTypeNull:
            return "null";
        case kJSTypeBoolean:
            return std::string("boolean ") + (JSValueToBoolean(ctx, v) ? "true" : "false");
        case kJSTypeNumber:
            return "number " + jsc::toStdString(ctx, v);
        case kJSTypeString:
            return "string " + Value(jsc::toStdString(ctx, v)).describe();
        case kJSTypeSymbol:
            return "symbol";
        default: {
            JSObjectRef o = JSValueToObject(ctx, v, nullptr);
            if (o && JSObjectIsFunction(ctx, o)) return "function";
            return JSValueIsArray(ctx, v) ? "array" : "object";
        }
    }
}

std::string formatConsoleArgument(JSContextRef ctx, JSValueRef v) {
    if (JSValueIsString(ctx, v)) return jsc::toStdString(ctx, v);
    if (JSValueIsObject(ctx, v)) {
        JSObjectRef o = JSValueToObject(ctx, v, nullptr);
        if (JSObjectIsFunction(ctx, o)) return jsc::toStdString(ctx, v);
        JSValueRef stack = jsc::property(ctx, o, "stack");
        if (JSValueIsString(ctx, stack)) return jsc::describeException(ctx, v);
        JSValueRef exception = nullptr;
        JSStringRef json = JSValueCreateJSONString(ctx, v, 0, &exception);
        if (json) {
            std::string out = jsc::toStdString(json);
            JSStringRelease(json);
            return out;
        }
    }
    return jsc::toStdString(ctx, v);
}

// The bundle does little work per event: measured in the running app, the
// interpreter alone (LLInt) keeps its CPU where the JIT had it, and saves
// 7 MB at rest and 15 to 20 MB of the peak while typing, with one thread
// fewer. JavaScriptCore reads its options when the first virtual machine
// is made, so this runs before the first context; JSC_useJIT in the
// environment still decides, for measuring.
void chooseInterpreterOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (std::getenv("JSC_useJIT") == nullptr) jsc_options_set_boolean(JSC_OPTIONS_USE_JIT, FALSE);
    });
}

}  // namespace

ScriptRuntime::ScriptRuntime(std::shared_ptr<ScriptBridge> bridge, ModuleRegistry& modules,
                             RuntimeHooks hooks)
    : bridge_(std::move(bridge)), modules_(modules), hooks_(std::move(hooks)) {
    chooseInterpreterOnce();
    context_ = JSGlobalContextCreate(nullptr);
    jsc::String name("varnelo");
    JSGlobalContextSetName(context_, name);
    JSObjectRef global = JSContextGetGlobalObject(context_);
    typeErrorConstructor_ =
        JSValueToObject(context_, jsc::property(context_, global, "TypeError"), nullptr);
    errorConstructor_ =
        JSValueToObject(context_, jsc::property(context_, global, "Error"), nullptr);
    JSValueProtect(context_, typeErrorConstructor_);
    JSValueProtect(context_, errorConstructor_);
    installGlobals();
    JSContextGroupSetExecutionTimeLimit(JSContextGetGroup(context_), kScriptCheckSeconds,
                                        &scriptMustEnd, bridge_.get());
    bridge_->attach(this);
}

ScriptRuntime::~ScriptRuntime() {
    bridge_->attach(nullptr);
    if (timerSource_) {
        g_source_destroy(timerSource_);
        g_source_unref(timerSource_);
    }
    for (auto& [id, timer] : timers_) {
        JSValueUnprotect(context_, timer.function);
        for (auto a : timer.arguments) JSValueUnprotect(context_, a);
    }
    timers_.clear();
    for (auto& [n, object] : moduleObjects_) JSValueUnprotect(context_, object);
    if (receiver_) JSValueUnprotect(context_, receiver_);
    JSValueUnprotect(context_, typeErrorConstructor_);
    JSValueUnprotect(context_, errorConstructor_);
    JSContextGroupClearExecutionTimeLimit(JSContextGetGroup(context_));
    JSGlobalContextRelease(context_);
}

// ---- globals ----

void ScriptRuntime::installGlobals() {
    JSContextRef ctx = context_;
    JSObjectRef global = JSContextGetGlobalObject(ctx);
    auto undefined = [](JSContextRef c) { return JSValueMakeUndefined(c); };
    auto typeError = [this](JSContextRef c, const std::string& message) -> JSValueRef {
        JSValueRef arg = jsc::toJS(c, Value(message));
        return JSObjectCallAsConstructor(c, typeErrorConstructor_, 1, &arg, nullptr);
    };

    // console: one line per call, with the level.
    JSObjectRef console = JSObjectMake(ctx, nullptr, nullptr);
    for (const char* level : {"log", "info", "warn", "error", "debug"}) {
        std::string lv = level;
        jsc::setProperty(
            ctx, console, level,
            jsc::makeFunction(ctx, [lv, undefined](JSContextRef c, JSObjectRef, size_t argc,
                                                   const JSValueRef argv[], JSValueRef*) {
                std::string text;
                for (size_t i = 0; i < argc; ++i) {
                    if (i) text += ' ';
                    text += formatConsoleArgument(c, argv[i]);
                }
                logLine("[script] " + lv + ": " + text);
                return undefined(c);
            }));
    }
    jsc::setProperty(ctx, global, "console", console);

    // Timers.
    auto makeTimerStarter = [this, typeError](bool repeats) {
        return [this, typeError, repeats](JSContextRef c, JSObjectRef, size_t argc,
                                          const JSValueRef argv[],
                                          JSValueRef* exception) -> JSValueRef {
            JSObjectRef fn = argc > 0 ? JSValueToObject(c, argv[0], nullptr) : nullptr;
            if (!fn || !JSObjectIsFunction(c, fn)) {
                *exception = typeError(c, std::string(repeats ? "setInterval" : "setTimeout") +
                                              ": the callback must be a function");
                return JSValueMakeUndefined(c);
            }
            double delay = argc > 1 ? JSValueToNumber(c, argv[1], nullptr) : 0.0;
            if (!std::isfinite(delay) || delay < 0) delay = 0;
            if (delay > 2147483647.0) delay = 2147483647.0;
            Timer timer{
                fn, {}, std::chrono::milliseconds(static_cast<std::int64_t>(delay)), repeats};
            JSValueProtect(c, fn);
            for (size_t i = 2; i < argc; ++i) {
                JSValueProtect(c, argv[i]);
                timer.arguments.push_back(argv[i]);
            }
            auto interval = timer.interval;
            std::uint64_t id = addTimer(std::move(timer), interval);
            return JSValueMakeNumber(c, static_cast<double>(id));
        };
    };
    auto clearer = [this](JSContextRef c, JSObjectRef, size_t argc, const JSValueRef argv[],
                          JSValueRef*) -> JSValueRef {
        if (argc > 0 && JSValueIsNumber(c, argv[0])) {
            double id = JSValueToNumber(c, argv[0], nullptr);
            if (id >= 1 && std::trunc(id) == id) clearTimer(static_cast<std::uint64_t>(id));
        }
        return JSValueMakeUndefined(c);
    };
    jsc::setProperty(ctx, global, "setTimeout", jsc::makeFunction(ctx, makeTimerStarter(false)));
    jsc::setProperty(ctx, global, "setInterval", jsc::makeFunction(ctx, makeTimerStarter(true)));
    jsc::setProperty(ctx, global, "clearTimeout", jsc::makeFunction(ctx, clearer));
    jsc::setProperty(ctx, global, "clearInterval", jsc::makeFunction(ctx, clearer));

    // performance.now(): milliseconds since the runtime began, sub-millisecond.
    JSObjectRef performance = JSObjectMake(ctx, nullptr, nullptr);
    jsc::setProperty(ctx, performance, "now",
                     jsc::makeFunction(ctx, [this](JSContextRef c, JSObjectRef, size_t,
                                                   const JSValueRef*, JSValueRef*) {
                         std::chrono::duration<double, std::milli> ms = Clock::now() - origin_;
                         return JSValueMakeNumber(c, ms.count());
                     }));
    jsc::setProperty(ctx, global, "performance", performance);

    // The host's own entry points for the script half (js/host).
    JSObjectRef host = JSObjectMake(ctx, nullptr, nullptr);
    jsc::setProperty(ctx, host, "moduleNames",
                     jsc::makeFunction(ctx, [this](JSContextRef c, JSObjectRef, size_t,
                                                   const JSValueRef*, JSValueRef*) {
                         Value::Array names;
                         for (auto& n : modules_.names()) names.emplace_back(n);
                         return jsc::toJS(c, Value(std::move(names)));
                     }));
    jsc::setProperty(ctx, host, "getModule",
                     jsc::makeFunction(ctx,
                                       [this](JSContextRef c, JSObjectRef, size_t argc,
                                              const JSValueRef argv[], JSValueRef*) -> JSValueRef {
                                           if (argc < 1 || !JSValueIsString(c, argv[0]))
                                               return JSValueMakeUndefined(c);
                                           return moduleObject(jsc::toStdString(c, argv[0]));
                                       }));
    jsc::setProperty(ctx, host, "viewConfig",
                     jsc::makeFunction(ctx,
                                       [this](JSContextRef c, JSObjectRef, size_t argc,
                                              const JSValueRef argv[], JSValueRef*) -> JSValueRef {
                                           if (argc < 1 || !JSValueIsString(c, argv[0]))
                                               return JSValueMakeUndefined(c);
                                           return jsc::toJS(
                                               c, hooks_.viewConfig(jsc::toStdString(c, argv[0])));
                                       }));
    jsc::setProperty(ctx, host, "applyBatch",
                     jsc::makeFunction(ctx,
                                       [this, typeError](JSContextRef c, JSObjectRef, size_t argc,
                                                         const JSValueRef argv[],
                                                         JSValueRef* exception) -> JSValueRef {
                                           if (argc < 1) return JSValueMakeUndefined(c);
                                           std::string error;
                                           Value batch = jsc::toValue(c, argv[0], &error);
                                           if (!error.empty()) {
                                               *exception = typeError(c, "applyBatch: " + error);
                                               return JSValueMakeUndefined(c);
                                           }
                                           hooks_.applyBatch(std::move(batch));
                                           return JSValueMakeUndefined(c);
                                       }));
    jsc::setProperty(ctx, host, "setReceiver",
                     jsc::makeFunction(ctx,
                                       [this](JSContextRef c, JSObjectRef, size_t argc,
                                              const JSValueRef argv[], JSValueRef*) -> JSValueRef {
                                           JSObjectRef r =
                                               argc >= 1 ? JSValueToObject(c, argv[0], nullptr)
                                                         : nullptr;
                                           if (receiver_) JSValueUnprotect(c, receiver_);
                                           receiver_ = r;
                                           if (receiver_) JSValueProtect(c, receiver_);
                                           return JSValueMakeUndefined(c);
                                       }));
    jsc::setProperty(
        ctx, host, "reportFatal",
        jsc::makeFunction(ctx,
                          [this](JSContextRef c, JSObjectRef, size_t argc, const JSValueRef argv[],
                                 JSValueRef*) -> JSValueRef {
                              std::string where =
                                  argc > 1 ? jsc::toStdString(c, argv[1]) : "the script";
                              fatalException(argc > 0 ? argv[0] : JSValueMakeUndefined(c), where);
                              return JSValueMakeUndefined(c);
                          }));
    jsc::setProperty(ctx, global, "__varneloHost", host);

    JSValueRef exception = nullptr;
    jsc::String prelude(kPrelude);
    jsc::String preludeUrl("varnelo:prelude");
    JSEvaluateScript(ctx, prelude, nullptr, preludeUrl, 1, &exception);
    if (exception) logLine("[host] the prelude failed: " + jsc::describeException(ctx, exception));

    JSObjectRef onUnhandled = jsc::makeFunction(
        ctx, [](JSContextRef c, JSObjectRef, size_t argc, const JSValueRef argv[], JSValueRef*) {
            std::string reason =
                argc > 1 ? jsc::describeException(c, argv[1]) : std::string("(no reason)");
            logLine("[host] warning: unhandled promise rejection: " + reason);
            return JSValueMakeUndefined(c);
        });
    JSGlobalContextSetUnhandledRejectionCallback(context_, onUnhandled, nullptr);
}

// ---- modules and commands ----

JSValueRef ScriptRuntime::moduleObject(const std::string& name) {
    JSContextRef ctx = context_;
    auto cached = moduleObjects_.find(name);
    if (cached != moduleObjects_.end()) return cached->second;
    std::shared_ptr<NativeModule> module = modules_.module(name);
    if (!module) return JSValueMakeUndefined(ctx);

    JSObjectRef object = JSObjectMake(ctx, nullptr, nullptr);
    for (std::size_t index = 0; index < module->commands().size(); ++index) {
        const CommandSpec& spec = module->commands()[index];
        jsc::setProperty(
            ctx, object, spec.name.c_str(),
            jsc::makeFunction(
                ctx, [this, module, index](JSContextRef c, JSObjectRef, size_t argc,
                                           const JSValueRef argv[], JSValueRef* exception) {
                    return callCommand(c, module, index, argc, argv, exception);
                }));
    }
    jsc::String nameKey("__moduleName");
    JSObjectSetProperty(ctx, object, nameKey, jsc::toJS(ctx, Value(name)),
                        kJSPropertyAttributeDontEnum | kJSPropertyAttributeReadOnly, nullptr);
    JSValueProtect(ctx, object);
    moduleObjects_.emplace(name, object);
    return object;
}

JSValueRef ScriptRuntime::callCommand(JSContextRef ctx, const std::shared_ptr<NativeModule>& module,
                                      std::size_t index, size_t argc, const JSValueRef argv[],
                                      JSValueRef* exception) {
    const CommandSpec& spec = module->commands()[index];
    std::string label = module->moduleName() + "." + spec.name;
    auto fail = [&](const std::string& message) -> JSValueRef {
        JSValueRef arg = jsc::toJS(ctx, Value(label + ": " + message));
        *exception = JSObjectCallAsConstructor(ctx, typeErrorConstructor_, 1, &arg, nullptr);
        return JSValueMakeUndefined(ctx);
    };
    std::size_t expected = spec.arguments.size();
    if (argc != expected) {
        return fail("expected " + std::to_string(expected) +
                    (expected == 1 ? " argument" : " arguments") + ", got " + std::to_string(argc));
    }
    std::vector<Value> args;
    args.reserve(expected);
    for (std::size_t i = 0; i < expected; ++i) {
        JSValueRef v = argv[i];
        std::string position = "argument " + std::to_string(i + 1);
        switch (spec.arguments[i]) {
            case ArgumentType::Bool:
                if (!JSValueIsBoolean(ctx, v)) {
                    return fail(position + " must be a boolean, got " + typeDescription(ctx, v));
                }
                args.emplace_back(JSValueToBoolean(ctx, v));
                break;
            case ArgumentType::Int64: {
                Value n =
                    JSValueIsNumber(ctx, v) ? Value(JSValueToNumber(ctx, v, nullptr)) : Value();
                if (!n.asInt64()) {
                    return fail(
                        position +
                        " must be an integer (a finite whole number that fits 64 bits), got " +
                        typeDescription(ctx, v));
                }
                args.push_back(n);
                break;
            }
            case ArgumentType::Double:
                if (!JSValueIsNumber(ctx, v)) {
                    return fail(position + " must be a number, got " + typeDescription(ctx, v));
                }
                args.emplace_back(JSValueToNumber(ctx, v, nullptr));
                break;
            case ArgumentType::String:
                if (!JSValueIsString(ctx, v)) {
                    return fail(position + " must be a string, got " + typeDescription(ctx, v));
                }
                args.emplace_back(jsc::toStdString(ctx, v));
                break;
            case ArgumentType::Any: {
                std::string error;
                Value converted = jsc::toValue(ctx, v, &error);
                if (!error.empty()) return fail(position + " is too large: " + error);
                args.push_back(std::move(converted));
                break;
            }
        }
    }

    if (spec.check) {
        if (auto message = spec.check(args)) return fail(*message);
    }

    std::shared_ptr<detail::PromiseState> promise;
    JSValueRef result = JSValueMakeUndefined(ctx);
    if (spec.returnsPromise) {
        JSObjectRef resolve = nullptr;
        JSObjectRef reject = nullptr;
        JSObjectRef jsPromise = JSObjectMakeDeferredPromise(ctx, &resolve, &reject, exception);
        if (!jsPromise) return JSValueMakeUndefined(ctx);
        JSValueProtect(ctx, resolve);
        JSValueProtect(ctx, reject);
        promise = std::make_shared<detail::PromiseState>(bridge_, label, resolve, reject);
        result = jsPromise;
    }
    module->commandQueue().post([module, index, args = std::move(args), promise]() mutable {
        if (promise) {
            const Promise handle(std::move(promise));
            module->commands()[index].invoke(args, &handle);
        } else {
            module->commands()[index].invoke(args, nullptr);
        }
    });
    return result;
}

void ScriptRuntime::settlePromise(detail::PromiseState& state, bool resolved, const Value& value,
                                  const std::string& code, const std::string& message,
                                  const std::optional<NativeError>& error) {
    if (!state.resolve) return;
    JSContextRef ctx = context_;
    JSObjectRef resolveFn = state.resolve;
    JSObjectRef rejectFn = state.reject;
    state.resolve = nullptr;
    state.reject = nullptr;
    JSValueRef exception = nullptr;
    if (resolved) {
        JSValueRef arg = jsc::toJS(ctx, value);
        JSObjectCallAsFunction(ctx, resolveFn, nullptr, 1, &arg, &exception);
    } else {
        JSValueRef messageArg = jsc::toJS(ctx, Value(message));
        JSObjectRef err =
            JSObjectCallAsConstructor(ctx, errorConstructor_, 1, &messageArg, nullptr);
        jsc::setProperty(ctx, err, "code", jsc::toJS(ctx, Value(code)));
        Value userInfo(nullptr);
        if (error) {
            Value::Object info = error->info;
            info.insert_or_assign("description", Value(error->description));
            userInfo = Value(std::move(info));
        }
        jsc::setProperty(ctx, err, "userInfo", jsc::toJS(ctx, userInfo));
        JSValueRef arg = err;
        JSObjectCallAsFunction(ctx, rejectFn, nullptr, 1, &arg, &exception);
    }
    JSValueUnprotect(ctx, resolveFn);
    JSValueUnprotect(ctx, rejectFn);
    if (exception) fatalException(exception, "settling the promise of " + state.label);
}

// ---- calls into the bundle ----

void ScriptRuntime::callReceiver(const char* method, std::vector<JSValueRef> args,
                                 const std::string& where) {
    JSContextRef ctx = context_;
    if (!receiver_) {
        logLine(std::string("[host] warning: the bundle set up no receiver for ") + method +
                "; dropped");
        return;
    }
    JSObjectRef fn = JSValueToObject(ctx, jsc::property(ctx, receiver_, method), nullptr);
    if (!fn || !JSObjectIsFunction(ctx, fn)) {
        logLine(std::string("[host] warning: the bundle's receiver has no ") + method +
                "; dropped");
        return;
    }
    JSValueRef exception = nullptr;
    JSObjectCallAsFunction(ctx, fn, receiver_, args.size(), args.data(), &exception);
    if (exception) fatalException(exception, where);
}

void ScriptRuntime::runBundle(const std::u16string& source, const std::string& sourceUrl,
                              const std::string& appKey, std::int64_t rootTag,
                              const Value::Object& initialProps) {
    JSContextRef ctx = context_;
    JSValueRef exception = nullptr;
    JSStringRef script =
        JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(source.data()), source.size());
    jsc::String url(sourceUrl);
    JSEvaluateScript(ctx, script, nullptr, url, 1, &exception);
    JSStringRelease(script);
    if (exception) {
        fatalException(exception, "the bundle's top level");
        return;
    }
    if (!bridge_->isOpen()) return;
    if (!receiver_) {
        hooks_.fatal(70, "the bundle " + sourceUrl +
                             " set up no AppRegistry; nothing can run as \"" + appKey + "\"");
        return;
    }
    Value::Object params{{"rootTag", Value(rootTag)}, {"initialProps", Value(initialProps)}};
    callReceiver("runApplication", {jsc::toJS(ctx, Value(appKey)), jsc::toJS(ctx, Value(params))},
                 "running the application \"" + appKey + "\"");
}

void ScriptRuntime::emitModuleEvent(const std::string& moduleName, const std::string& eventName,
                                    const Value::Object& body) {
    JSContextRef ctx = context_;
    callReceiver("emitModuleEvent",
                 {jsc::toJS(ctx, Value(moduleName)), jsc::toJS(ctx, Value(eventName)),
                  jsc::toJS(ctx, Value(body))},
                 "a listener of " + moduleName + " \"" + eventName + "\"");
}

void ScriptRuntime::dispatchViewEvents(const std::vector<Value::Array>& events) {
    JSContextRef ctx = context_;
    for (const auto& args : events) {
        std::vector<JSValueRef> jsArgs;
        for (const auto& a : args) jsArgs.push_back(jsc::toJS(ctx, a));
        std::string name = args.size() > 1 && args[1].isString() ? args[1].asString() : "?";
        std::string tag = args.empty() ? "?" : args[0].describe();
        callReceiver("dispatchViewEvent", std::move(jsArgs),
                     "the handler of \"" + name + "\" of the component with tag " + tag);
    }
}

void ScriptRuntime::fatalException(JSValueRef exception, const std::string& where) {
    // Once the host has closed, the watchdog ends whatever script still
    // runs; that is the quit going as planned, not a fault of the script.
    if (!bridge_->isOpen()) {
        if (!reportedEnd_) {
            reportedEnd_ = true;
            logLine("[host] the script was stopped in " + where + ": the application is quitting");
        }
        return;
    }
    hooks_.fatal(
        70, "uncaught exception in " + where + ": " + jsc::describeException(context_, exception));
}

// ---- timers ----

std::uint64_t ScriptRuntime::addTimer(Timer timer, std::chrono::milliseconds delay) {
    std::uint64_t id = nextTimerId_++;
    auto deadline = Clock::now() + delay;
    timers_.emplace(id, std::move(timer));
    timerQueue_.emplace(std::make_pair(deadline, nextTimerSequence_++), id);
    timerDeadline_.emplace(id, deadline);
    armTimerSource();
    return id;
}

void ScriptRuntime::clearTimer(std::uint64_t id) {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    JSValueUnprotect(context_, it->second.function);
    for (auto a : it->second.arguments) JSValueUnprotect(context_, a);
    timers_.erase(it);
    auto d = timerDeadline_.find(id);
    if (d != timerDeadline_.end()) {
        for (auto q = timerQueue_.lower_bound({d->second, 0});
             q != timerQueue_.end() && q->first.first == d->second; ++q) {
            if (q->second == id) {
                timerQueue_.erase(q);
                break;
            }
        }
        timerDeadline_.erase(d);
    }
    // The armed source may now fire early; it finds nothing due and re-arms.
}

void ScriptRuntime::armTimerSource() {
    if (timerQueue_.empty()) {
        if (timerSource_) {
            g_source_destroy(timerSource_);
            g_source_unref(timerSource_);
            timerSource_ = nullptr;
        }
        return;
    }
    auto earliest = timerQueue_.begin()->first.first;
    if (timerSource_ && timerSourceDeadline_ <= earliest) return;
    if (timerSource_) {
        g_source_destroy(timerSource_);
        g_source_unref(timerSource_);
    }
    auto wait = std::chrono::duration_cast<std::chrono::microseconds>(earliest - Clock::now());
    auto ms = wait.count() <= 0 ? 0u : static_cast<guint>((wait.count() + 999) / 1000);
    timerSource_ = g_timeout_source_new(ms);
    g_source_set_callback(timerSource_, &ScriptRuntime::fireTimers, this, nullptr);
    g_source_attach(timerSource_, g_main_context_get_thread_default());
    timerSourceDeadline_ = earliest;
}

gboolean ScriptRuntime::fireTimers(gpointer data) {
    auto* self = static_cast<ScriptRuntime*>(data);
    g_source_unref(self->timerSource_);
    self->timerSource_ = nullptr;
    JSContextRef ctx = self->context_;

    auto now = Clock::now();
    std::vector<std::uint64_t> due;
    for (auto it = self->timerQueue_.begin();
         it != self->timerQueue_.end() && it->first.first <= now;) {
        due.push_back(it->second);
        self->timerDeadline_.erase(it->second);
        it = self->timerQueue_.erase(it);
    }
    for (std::uint64_t id : due) {
        auto it = self->timers_.find(id);
        if (it == self->timers_.end()) continue;  // cleared by an earlier callback
        Timer timer = it->second;
        if (timer.repeats) {
            auto deadline = now + std::max(timer.interval, std::chrono::milliseconds(1));
            self->timerQueue_.emplace(std::make_pair(deadline, self->nextTimerSequence_++), id);
            self->timerDeadline_.emplace(id, deadline);
        } else {
            self->timers_.erase(it);
        }
        JSValueRef exception = nullptr;
        JSObjectCallAsFunction(ctx, timer.function, nullptr, timer.arguments.size(),
                               timer.arguments.data(), &exception);
        if (!timer.repeats) {
            JSValueUnprotect(ctx, timer.function);
            for (auto a : timer.arguments) JSValueUnprotect(ctx, a);
        }
        if (exception) self->fatalException(exception, "a timer callback");
    }
    self->armTimerSource();
    return G_SOURCE_REMOVE;
}

}  // namespace varnelo::host
