// SPDX-License-Identifier: GPL-3.0-or-later
// The globals every bundle finds: console, performance, the timers
// (script_timers.cpp), queueMicrotask, and `__varneloHost`, the entry points
// of the host's own script half (js/host).

#include <array>
#include <chrono>
#include <string>

#include "host/detail/jsc.h"
#include "host/detail/module_registry.h"
#include "host/detail/script_protocol.h"
#include "host/detail/script_runtime.h"
#include "platform/core/log.h"

// Exported by libjavascriptcoregtk-4.1 but declared only in a private header:
// the callback receives (promise, reason) for every rejection that is still
// unhandled when the microtask queue has drained.
extern "C" JS_EXPORT void JSGlobalContextSetUnhandledRejectionCallback(JSGlobalContextRef ctx,
                                                                       JSObjectRef function,
                                                                       JSValueRef* exception);

namespace varnelo::host {

using platform::logLine;

namespace {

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

// Turns one console argument into text. Strings go out bare, without quotes, and objects as JSON,
// with two exceptions tested first: functions, for which JSON has no form, and objects with a
// string `stack`, which are described as errors.
std::string formatConsoleArgument(JSContextRef ctx, JSValueRef v) {
    if (JSValueIsString(ctx, v)) return jsc::toStdString(ctx, v);
    if (JSValueIsObject(ctx, v)) {
        JSObjectRef o = JSValueToObject(ctx, v, nullptr);
        if (JSObjectIsFunction(ctx, o)) return jsc::toStdString(ctx, v);
        JSValueRef stack = jsc::property(ctx, o, "stack");
        if (JSValueIsString(ctx, stack)) return jsc::describeException(ctx, v);
        JSValueRef exception = nullptr;
        // JSON fails on a cyclic object, for example. The error stays in this local variable
        // instead of reaching the script, and the plain string conversion below takes over.
        JSStringRef json = JSValueCreateJSONString(ctx, v, 0, &exception);
        if (json) {
            std::string out = jsc::toStdString(json);
            // The JSON string belongs to the caller, who has to release it once it is copied.
            JSStringRelease(json);
            return out;
        }
    }
    return jsc::toStdString(ctx, v);
}

// The position in this list is the template argument of consoleLine, so the order here and in
// kConsole must agree.
constexpr std::array<const char*, 5> kConsoleLevels{"log", "info", "warn", "error", "debug"};

// console.<level>: one line per call, with the level.
template <std::size_t level>
JSValueRef consoleLine(ScriptRuntime&, JSContextRef c, size_t argc, const JSValueRef argv[],
                       JSValueRef*) {
    // Arguments are joined by single spaces: console.warn("a", 1) logs "[script] warn: a 1".
    std::string text;
    for (size_t i = 0; i < argc; ++i) {
        if (i) text += ' ';
        text += formatConsoleArgument(c, argv[i]);
    }
    logLine(std::string("[script] ") + kConsoleLevels[level] + ": " + text);
    return JSValueMakeUndefined(c);
}

// The level is a template argument because a table entry holds only a name and a function, with no
// place for extra data. The size follows kConsoleLevels but the entries do not: a new level needs
// its own line here.
constexpr std::array<GlobalFunction, kConsoleLevels.size()> kConsole{{
    {kConsoleLevels[0], &consoleLine<0>},
    {kConsoleLevels[1], &consoleLine<1>},
    {kConsoleLevels[2], &consoleLine<2>},
    {kConsoleLevels[3], &consoleLine<3>},
    {kConsoleLevels[4], &consoleLine<4>},
}};

// Only logs; the script carries on after an unhandled rejection.
JSValueRef logUnhandledRejection(JSContextRef c, JSObjectRef, size_t argc, const JSValueRef argv[],
                                 JSValueRef*) {
    std::string reason = argc > 1 ? jsc::describeException(c, argv[1]) : std::string("(no reason)");
    logLine("[host] warning: unhandled promise rejection: " + reason);
    return JSValueMakeUndefined(c);
}

}  // namespace

// The functions that need the runtime's own state.
struct ScriptGlobals {
    // performance.now(): milliseconds since the runtime began, sub-millisecond.
    static JSValueRef now(ScriptRuntime& runtime, JSContextRef c, size_t, const JSValueRef*,
                          JSValueRef*) {
        // The conversion to floating-point milliseconds keeps the fraction: 1500 microseconds
        // become 1.5.
        std::chrono::duration<double, std::milli> ms =
            ScriptRuntime::Clock::now() - runtime.origin_;
        return JSValueMakeNumber(c, ms.count());
    }

    static JSValueRef moduleNames(ScriptRuntime& runtime, JSContextRef c, size_t, const JSValueRef*,
                                  JSValueRef*) {
        Value::Array names;
        for (auto& n : runtime.modules_.names()) names.emplace_back(n);
        return jsc::toJS(c, Value(std::move(names)));
    }

    static JSValueRef getModule(ScriptRuntime& runtime, JSContextRef c, size_t argc,
                                const JSValueRef argv[], JSValueRef*) {
        // A name that is not a string is not converted; the script gets undefined, just as for an
        // unknown module.
        if (argc < 1 || !JSValueIsString(c, argv[0])) return JSValueMakeUndefined(c);
        return runtime.moduleObject(jsc::toStdString(c, argv[0]));
    }

    static JSValueRef viewConfig(ScriptRuntime& runtime, JSContextRef c, size_t argc,
                                 const JSValueRef argv[], JSValueRef*) {
        if (argc < 1 || !JSValueIsString(c, argv[0])) return JSValueMakeUndefined(c);
        // The hook answers within this call, on the script thread, whereas the one behind
        // applyBatch only queues work for the main thread.
        return jsc::toJS(c, runtime.hooks_.viewConfig(jsc::toStdString(c, argv[0])));
    }

    static JSValueRef applyBatch(ScriptRuntime& runtime, JSContextRef c, size_t argc,
                                 const JSValueRef argv[], JSValueRef* exception) {
        if (argc < 1) return JSValueMakeUndefined(c);
        std::string error;
        // The batch is copied into a native Value here because it goes on to the main thread,
        // where script values must not be touched. If the conversion fails, the script gets a
        // TypeError and no part of the batch is passed on.
        Value batch = jsc::toValue(c, argv[0], &error);
        if (!error.empty()) {
            *exception = runtime.makeTypeError(c, "applyBatch: " + error);
            return JSValueMakeUndefined(c);
        }
        runtime.hooks_.applyBatch(std::move(batch));
        return JSValueMakeUndefined(c);
    }

    static JSValueRef setReceiver(ScriptRuntime& runtime, JSContextRef c, size_t argc,
                                  const JSValueRef argv[], JSValueRef*) {
        // Without an argument, or with null or undefined, `r` is null, and the assignment below
        // still replaces the earlier receiver.
        JSObjectRef r = argc >= 1 ? JSValueToObject(c, argv[0], nullptr) : nullptr;
        runtime.receiver_ = jsc::Protected(runtime.context_, r);
        return JSValueMakeUndefined(c);
    }

    static JSValueRef reportFatal(ScriptRuntime& runtime, JSContextRef c, size_t argc,
                                  const JSValueRef argv[], JSValueRef*) {
        // Both arguments are optional: a bare call reports undefined, as coming from "the script".
        std::string where = argc > 1 ? jsc::toStdString(c, argv[1]) : "the script";
        runtime.fatalException(argc > 0 ? argv[0] : JSValueMakeUndefined(c), where);
        return JSValueMakeUndefined(c);
    }
};

namespace {

constexpr std::array<GlobalFunction, 1> kPerformance{{{"now", &ScriptGlobals::now}}};

// The host's own entry points for the script half (js/host).
constexpr std::array<GlobalFunction, 6> kHostFunctions{{
    {"moduleNames", &ScriptGlobals::moduleNames},
    {"getModule", &ScriptGlobals::getModule},
    {"viewConfig", &ScriptGlobals::viewConfig},
    {"applyBatch", &ScriptGlobals::applyBatch},
    {"setReceiver", &ScriptGlobals::setReceiver},
    {"reportFatal", &ScriptGlobals::reportFatal},
}};

}  // namespace

// Puts each table entry on `object` as a script function bound to this runtime. The closure copies
// the function pointer, so the table is needed only during this call, but the runtime must outlive
// each later call from script.
void ScriptRuntime::installFunctions(JSObjectRef object,
                                     std::span<const GlobalFunction> functions) {
    for (const GlobalFunction& f : functions) {
        jsc::setProperty(
            context_, object, f.name,
            jsc::makeFunction(
                context_, [this, call = f.call](JSContextRef c, JSObjectRef, size_t argc,
                                                const JSValueRef argv[], JSValueRef* exception) {
                    return call(*this, c, argc, argv, exception);
                }));
    }
}

// Sets up the global object before the bundle runs. The order matters at one point:
// `__varneloHost` has to be in place before the prelude is evaluated, since the prelude receives
// it as an argument.
void ScriptRuntime::installGlobals() {
    JSContextRef ctx = context_;
    JSObjectRef global = JSContextGetGlobalObject(ctx);

    JSObjectRef console = JSObjectMake(ctx, nullptr, nullptr);
    installFunctions(console, kConsole);
    jsc::setProperty(ctx, global, "console", console);

    installFunctions(global, ScriptTimers::globals());

    JSObjectRef performance = JSObjectMake(ctx, nullptr, nullptr);
    installFunctions(performance, kPerformance);
    jsc::setProperty(ctx, global, "performance", performance);

    JSObjectRef host = JSObjectMake(ctx, nullptr, nullptr);
    installFunctions(host, kHostFunctions);
    // The protocol of batches and events, so that the script half has no
    // copy of its own.
    jsc::setProperty(ctx, host, "protocol", jsc::toJS(ctx, detail::scriptProtocol()));
    jsc::setProperty(ctx, global, "__varneloHost", host);

    JSValueRef exception = nullptr;
    // The prelude's queueMicrotask catches what a callback throws and reports it as fatal. Left to
    // the promise, the same error would be an unhandled rejection, which is merely logged.
    jsc::String prelude(kPrelude);
    jsc::String preludeUrl("varnelo:prelude");
    JSEvaluateScript(ctx, prelude, nullptr, preludeUrl, 1, &exception);
    // A failure here does not stop the start: it is logged and the remaining set-up goes on.
    if (exception) logLine("[host] the prelude failed: " + jsc::describeException(ctx, exception));

    JSObjectRef onUnhandled = jsc::makeFunction(ctx, &logUnhandledRejection);
    // Needs the global context itself, hence `context_` and not the plain `ctx` used above.
    JSGlobalContextSetUnhandledRejectionCallback(context_, onUnhandled, nullptr);
}

}  // namespace varnelo::host
