// SPDX-License-Identifier: GPL-3.0-or-later
// A promise command's result reaching the script: its promise resolved, or
// rejected with an Error carrying a code and the native error's details.

#include <optional>
#include <string>

#include "host/detail/jsc.h"
#include "host/detail/promise_state.h"
#include "host/detail/script_runtime.h"

namespace varnelo::host {

void ScriptRuntime::settlePromise(detail::PromiseState& state, bool resolved, const Value& value,
                                  const std::string& code, const std::string& message,
                                  const std::optional<NativeError>& error) {
    if (!state.resolve) return;
    JSContextRef ctx = context_;
    // Held here until the end, then released on this thread.
    jsc::Protected resolveHeld = std::move(state.resolve);
    jsc::Protected rejectHeld = std::move(state.reject);
    JSObjectRef resolveFn = resolveHeld.object();
    JSObjectRef rejectFn = rejectHeld.object();
    JSValueRef exception = nullptr;
    if (resolved) {
        JSValueRef arg = jsc::toJS(ctx, value);
        JSObjectCallAsFunction(ctx, resolveFn, nullptr, 1, &arg, &exception);
    } else {
        JSValueRef messageArg = jsc::toJS(ctx, Value(message));
        JSObjectRef err =
            JSObjectCallAsConstructor(ctx, errorConstructor_.object(), 1, &messageArg, nullptr);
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
    if (exception) fatalException(exception, "settling the promise of " + state.label);
}

}  // namespace varnelo::host
