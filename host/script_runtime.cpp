// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/detail/script_runtime.h"

#include <jsc/jsc.h>

#include <cstdlib>
#include <mutex>
#include <utility>

#include "host/detail/idle_code_release.h"
#include "host/detail/jsc.h"
#include "host/detail/script_bridge.h"
#include "platform/core/log.h"

// Exported by libjavascriptcoregtk-4.1 without a public header: JavaScriptCore's
// watchdog. Once script has run for `limit` seconds of CPU time since it was
// entered, the callback is asked whether to end it; false lets it run for
// another limit.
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

// How long the script thread must have done nothing before the engine's
// code goes back to the kernel (see IdleCodeRelease): longer than a pause
// in typing, so that the pages are not read back at every sentence.
constexpr std::chrono::seconds kIdleCodeReleaseInterval{30};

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

// The bundle does little work per event: measured in the running app, the
// interpreter alone (LLInt) keeps its CPU where the JIT had it, and saves
// 7 MB at rest and 15 to 20 MB of the peak while typing, with one thread
// fewer. JavaScriptCore reads its options when the first virtual machine
// is made, so this runs before the first context; JSC_useJIT in the
// environment still decides, for measuring.
void chooseInterpreterOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (std::getenv("JSC_useJIT") == nullptr)
            jsc_options_set_boolean(JSC_OPTIONS_USE_JIT, FALSE);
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
    typeErrorConstructor_ = jsc::Protected(context_, jsc::property(context_, global, "TypeError"));
    errorConstructor_ = jsc::Protected(context_, jsc::property(context_, global, "Error"));
    timers_ = std::make_unique<ScriptTimers>(
        context_, [this](JSValueRef exception, const std::string& where) {
            fatalException(exception, where);
        });
    installGlobals();
    JSContextGroupSetExecutionTimeLimit(JSContextGetGroup(context_), kScriptCheckSeconds,
                                        &scriptMustEnd, bridge_.get());
    bridge_->attach(this);
    idleCodeRelease_ =
        std::make_unique<IdleCodeRelease>(bridge_->queue().context(), kIdleCodeReleaseInterval);
}

ScriptRuntime::~ScriptRuntime() {
    bridge_->attach(nullptr);
    idleCodeRelease_.reset();
    timers_.reset();
    moduleObjects_.clear();
    receiver_.reset();
    typeErrorConstructor_.reset();
    errorConstructor_.reset();
    JSContextGroupClearExecutionTimeLimit(JSContextGetGroup(context_));
    JSGlobalContextRelease(context_);
}

JSValueRef ScriptRuntime::makeTypeError(JSContextRef ctx, const std::string& message) const {
    JSValueRef arg = jsc::toJS(ctx, Value(message));
    return JSObjectCallAsConstructor(ctx, typeErrorConstructor_.object(), 1, &arg, nullptr);
}

// ---- calls into the bundle ----

void ScriptRuntime::callReceiver(const char* method, const jsc::ArgumentList& args,
                                 const std::function<std::string()>& where) {
    JSContextRef ctx = context_;
    JSObjectRef receiver = receiver_.object();
    if (!receiver) {
        logLine(std::string("[host] warning: the bundle set up no receiver for ") + method +
                "; dropped");
        return;
    }
    JSStringRef name = jsc::internedName(method);
    JSValueRef member = name ? JSObjectGetProperty(ctx, receiver, name, nullptr)
                             : jsc::property(ctx, receiver, method);
    JSObjectRef fn = JSValueToObject(ctx, member, nullptr);
    if (!fn || !JSObjectIsFunction(ctx, fn)) {
        logLine(std::string("[host] warning: the bundle's receiver has no ") + method +
                "; dropped");
        return;
    }
    JSValueRef exception = nullptr;
    JSObjectCallAsFunction(ctx, fn, receiver, args.size(), args.data(), &exception);
    if (exception) fatalException(exception, where());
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
    jsc::ArgumentList args(ctx);
    args.push(jsc::toJS(ctx, Value(appKey)));
    args.push(jsc::toJS(ctx, Value(params)));
    callReceiver("runApplication", args,
                 [&] { return "running the application \"" + appKey + "\""; });
}

void ScriptRuntime::emitModuleEvent(const std::string& moduleName, const std::string& eventName,
                                    const Value::Object& body) {
    JSContextRef ctx = context_;
    jsc::ArgumentList args(ctx);
    // Every event of a module carries the same two names: made once.
    const auto name = [ctx](const std::string& text) {
        JSStringRef interned = jsc::internedName(text);
        return interned ? JSValueMakeString(ctx, interned) : jsc::toJS(ctx, Value(text));
    };
    args.push(name(moduleName));
    args.push(name(eventName));
    args.push(jsc::toJS(ctx, body));
    callReceiver("emitModuleEvent", args,
                 [&] { return "a listener of " + moduleName + " \"" + eventName + "\""; });
}

void ScriptRuntime::dispatchViewEvents(const std::vector<Value::Array>& events) {
    JSContextRef ctx = context_;
    for (const auto& args : events) {
        jsc::ArgumentList jsArgs(ctx);
        for (const auto& a : args) jsArgs.push(jsc::toJS(ctx, a));
        std::string name = args.size() > 1 && args[1].isString() ? args[1].asString() : "?";
        std::string tag = args.empty() ? "?" : args[0].describe();
        std::string where = "the handler of \"";
        where += name;
        where += "\" of the component with tag ";
        where += tag;
        callReceiver("dispatchViewEvent", jsArgs, [&] { return where; });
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

}  // namespace varnelo::host
