// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/promise.h"

#include <utility>

#include "host/detail/promise_state.h"
#include "host/detail/script_bridge.h"
#include "host/detail/script_runtime.h"
#include "platform/core/log.h"

namespace varnelo::host {

using platform::logLine;

namespace detail {

PromiseState::~PromiseState() {
    if (!resolve) return;  // settled: released on the script thread already
    if (!settled.load()) logLine("[host] warning: the promise of " + label + " was never settled");
    // Still protected while in flight; once the host has closed, the
    // context goes with everything it protects.
    JSValueRef res = resolve.release();
    JSValueRef rej = reject.release();
    bridge->post([res, rej](ScriptRuntime& runtime) {
        jsc::Protected::adopt(runtime.context(), res);
        jsc::Protected::adopt(runtime.context(), rej);
    });
}

}  // namespace detail

Promise::Promise(std::shared_ptr<detail::PromiseState> state) : state_(std::move(state)) {}

bool Promise::isSettled() const {
    return state_->settled.load(std::memory_order_acquire);
}

void Promise::resolve(Value value) const {
    // The exchange returns false to one caller alone: when two threads settle at once, one goes on
    // and the other logs and returns.
    if (state_->settled.exchange(true, std::memory_order_acq_rel)) {
        logLine("[host] the promise of " + state_->label +
                " was already settled; a second resolve is ignored");
        return;
    }
    auto state = state_;
    // The captured state keeps the script functions alive until the task has run, even if every
    // handle is gone by then.
    state->bridge->post([state, value = std::move(value)](ScriptRuntime& runtime) {
        runtime.settlePromise(*state, true, value, {}, {}, std::nullopt);
    });
}

void Promise::reject(std::string code, std::string message,
                     std::optional<NativeError> error) const {
    if (state_->settled.exchange(true, std::memory_order_acq_rel)) {
        logLine("[host] the promise of " + state_->label +
                " was already settled; a reject is ignored (" + code + ": " + message + ")");
        return;
    }
    auto state = state_;
    state->bridge->post([state, code = std::move(code), message = std::move(message),
                         error = std::move(error)](ScriptRuntime& runtime) {
        runtime.settlePromise(*state, false, {}, code, message, error);
    });
}

}  // namespace varnelo::host
