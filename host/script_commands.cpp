// SPDX-License-Identifier: GPL-3.0-or-later
// Module objects and their commands: a command call checks and converts its
// arguments on the script thread and queues the command on the module's
// command queue.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/detail/jsc.h"
#include "host/detail/module_context.h"
#include "host/detail/module_registry.h"
#include "host/detail/promise_state.h"
#include "host/detail/script_bridge.h"
#include "host/detail/script_runtime.h"
#include "host/native_module.h"

namespace varnelo::host {

namespace {

// Words the "got ..." half of a failure message, with the value itself for booleans, numbers and
// strings: 5 gives "number 5". Functions and arrays both count as objects in JSValueGetType, so
// the default case tells them apart.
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

// A boolean, number or string as a Value; anything else is absent.
Value scalarValue(JSContextRef ctx, JSValueRef v) {
    // Tests the actual type and coerces nothing: the string "5" stays a string and does not become
    // a number.
    if (JSValueIsBoolean(ctx, v)) return Value(JSValueToBoolean(ctx, v));
    if (JSValueIsNumber(ctx, v)) return Value(JSValueToNumber(ctx, v, nullptr));
    if (JSValueIsString(ctx, v)) return Value(jsc::toStdString(ctx, v));
    return Value();
}

// The argument `v` converted as `type` asks, or nothing with `failure` set
// to the reason.
std::optional<Value> convertArgument(JSContextRef ctx, JSValueRef v, ArgumentType type,
                                     std::string& failure) {
    // The rule picks one of two paths. A whole value may be an array or an object and fails only
    // when its conversion reports an error; anything else is reduced to a scalar and put to the
    // rule's own test.
    const detail::ArgumentRule& rule = detail::argumentRule(type);
    if (rule.wholeValue) {
        std::string error;
        Value converted = jsc::toValue(ctx, v, &error);
        if (!error.empty()) {
            failure = "is too large: " + error;
            return std::nullopt;
        }
        return converted;
    }
    Value converted = scalarValue(ctx, v);
    if (!rule.accepts(converted)) {
        // An object or null has already become an absent Value here, so the description is taken
        // from the original `v`.
        failure = "must be " + std::string(rule.expected) + ", got " + typeDescription(ctx, v);
        return std::nullopt;
    }
    return converted;
}

}  // namespace

// Builds a module's script object on first request and caches it, so that the script gets the same
// object each time. An unknown name gives undefined and is not cached.
JSValueRef ScriptRuntime::moduleObject(const std::string& name) {
    JSContextRef ctx = context_;
    auto cached = moduleObjects_.find(name);
    if (cached != moduleObjects_.end()) return cached->second.get();
    std::shared_ptr<NativeModule> module = modules_.module(name);
    if (!module) return JSValueMakeUndefined(ctx);

    JSObjectRef object = JSObjectMake(ctx, nullptr, nullptr);
    // Each function captures the shared module and a position, not the spec itself. The command
    // list must therefore keep its order for as long as script can call these functions.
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
    // Left out of enumeration, so that a loop over the object's keys meets only the commands.
    jsc::String nameKey("__moduleName");
    JSObjectSetProperty(ctx, object, nameKey, jsc::toJS(ctx, Value(name)),
                        kJSPropertyAttributeDontEnum | kJSPropertyAttributeReadOnly, nullptr);
    moduleObjects_.emplace(name, jsc::Protected(context_, object));
    return object;
}

// Runs each check before anything is queued: the count, the argument types, the command's own
// check. A bad call thus throws in the script at the call itself, and the command never starts.
JSValueRef ScriptRuntime::callCommand(JSContextRef ctx, const std::shared_ptr<NativeModule>& module,
                                      std::size_t index, size_t argc, const JSValueRef argv[],
                                      JSValueRef* exception) {
    const CommandSpec& spec = module->commands()[index];
    std::string label = module->moduleName() + "." + spec.name;
    auto fail = [&](const std::string& message) -> JSValueRef {
        *exception = makeTypeError(ctx, label + ": " + message);
        return JSValueMakeUndefined(ctx);
    };
    std::size_t expected = spec.arguments.size();
    // The count must match exactly, though an explicit undefined counts as an argument. One
    // expected and none passed gives "expected 1 argument, got 0".
    if (argc != expected) {
        return fail("expected " + std::to_string(expected) +
                    (expected == 1 ? " argument" : " arguments") + ", got " + std::to_string(argc));
    }
    std::vector<Value> args;
    args.reserve(expected);
    for (std::size_t i = 0; i < expected; ++i) {
        std::string failure;
        auto converted = convertArgument(ctx, argv[i], spec.arguments[i], failure);
        // Numbered from 1 for the reader: a failure at i = 0 reads "argument 1 must be ...".
        if (!converted) return fail("argument " + std::to_string(i + 1) + " " + failure);
        args.push_back(std::move(*converted));
    }

    // Runs after the conversion, so the check can rely on the count and the types of `args`.
    if (spec.check) {
        if (auto message = spec.check(args)) return fail(*message);
    }

    std::shared_ptr<detail::PromiseState> promise;
    JSValueRef result = JSValueMakeUndefined(ctx);
    if (spec.returnsPromise) {
        JSObjectRef resolve = nullptr;
        JSObjectRef reject = nullptr;
        JSObjectRef jsPromise = JSObjectMakeDeferredPromise(ctx, &resolve, &reject, exception);
        // JavaScriptCore has already filled in `exception`, so the script sees that error.
        if (!jsPromise) return JSValueMakeUndefined(ctx);
        // The settling functions outlive this call in native memory, where the collector does not
        // look, so they are held protected.
        promise = std::make_shared<detail::PromiseState>(
            bridge_, label, jsc::Protected(context_, resolve), jsc::Protected(context_, reject));
        result = jsPromise;
    }
    module->commandQueue().post([module, index, args = std::move(args), promise]() mutable {
        if (promise) {
            // Moved out so that the queued task no longer holds the state. If the command keeps no
            // copy of the handle and does not settle it, the last reference can go at the end of
            // this block, and the warning about an unsettled promise is logged then.
            const Promise handle(std::move(promise));
            module->commands()[index].invoke(args, &handle);
        } else {
            module->commands()[index].invoke(args, nullptr);
        }
    });
    return result;
}

}  // namespace varnelo::host
