// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/detail/script_timers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "host/detail/script_runtime.h"

namespace varnelo::host {

ScriptTimers::ScriptTimers(JSGlobalContextRef context, ExceptionHandler onException)
    : context_(context), onException_(std::move(onException)) {}

ScriptTimers::~ScriptTimers() {
    // The source calls back with a bare pointer to this object, so it must leave its main context
    // before the object goes.
    if (source_) {
        g_source_destroy(source_);
        g_source_unref(source_);
    }
}

std::uint64_t ScriptTimers::add(Timer timer, std::chrono::milliseconds delay) {
    std::uint64_t id = nextId_++;
    auto deadline = Clock::now() + delay;
    timers_.emplace(id, std::move(timer));
    // The sequence number keeps timers with equal deadlines apart and runs them in the order they
    // were queued.
    queue_.emplace(std::make_pair(deadline, nextSequence_++), id);
    deadline_.emplace(id, deadline);
    armSource();
    return id;
}

void ScriptTimers::clear(std::uint64_t id) {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    timers_.erase(it);
    auto d = deadline_.find(id);
    // A timer in the batch that fire is working through has no deadline left unless it was queued
    // again; erasing it from timers_ is then enough to make fire skip it.
    if (d != deadline_.end()) {
        for (auto q = queue_.lower_bound({d->second, 0});
             q != queue_.end() && q->first.first == d->second; ++q) {
            if (q->second == id) {
                queue_.erase(q);
                break;
            }
        }
        deadline_.erase(d);
    }
    // The armed source may now fire early; it finds nothing due and re-arms.
}

void ScriptTimers::armSource() {
    if (queue_.empty()) {
        if (source_) {
            g_source_destroy(source_);
            g_source_unref(source_);
            source_ = nullptr;
        }
        return;
    }
    auto earliest = queue_.begin()->first.first;
    // A source armed for 100 ms serves a new timer due at 150 ms as well, since firing re-arms;
    // one due at 50 ms needs a new source.
    if (source_ && sourceDeadline_ <= earliest) return;
    if (source_) {
        g_source_destroy(source_);
        g_source_unref(source_);
    }
    auto wait = std::chrono::duration_cast<std::chrono::microseconds>(earliest - Clock::now());
    // Rounded up, so that the source does not wake before the deadline and find nothing due: 1200
    // microseconds become 2 ms.
    auto ms = wait.count() <= 0 ? 0u : static_cast<guint>((wait.count() + 999) / 1000);
    source_ = g_timeout_source_new(ms);
    g_source_set_callback(source_, &ScriptTimers::fire, this, nullptr);
    g_source_attach(source_, g_main_context_get_thread_default());
    sourceDeadline_ = earliest;
}

gboolean ScriptTimers::fire(gpointer data) {
    auto* self = static_cast<ScriptTimers*>(data);
    // Dropped before any callback runs: a timer added by a callback then arms a fresh source
    // instead of destroying the one being dispatched.
    g_source_unref(self->source_);
    self->source_ = nullptr;
    JSContextRef ctx = self->context_;

    auto now = Clock::now();
    // The due ids are collected first, so a timer added by a callback waits for a later pass, even
    // with a delay of 0.
    std::vector<std::uint64_t> due;
    for (auto it = self->queue_.begin(); it != self->queue_.end() && it->first.first <= now;) {
        due.push_back(it->second);
        self->deadline_.erase(it->second);
        it = self->queue_.erase(it);
    }
    for (std::uint64_t id : due) {
        auto it = self->timers_.find(id);
        if (it == self->timers_.end()) continue;  // cleared by an earlier callback
        // The callback may clear its own timer: what the call needs is held
        // here, on the stack, and a one-shot timer is held until it returns.
        std::optional<Timer> done;
        Timer* timer = &it->second;
        if (timer->repeats) {
            // Counted from this pass, not from the missed deadline: a 50 ms interval due at 100
            // but run at 130 is next due at 180. The least step of 1 ms keeps an interval of 0
            // from being due again at once. Queued before the call, so that a callback clearing
            // its own timer also removes this entry.
            auto deadline = now + std::max(timer->interval, std::chrono::milliseconds(1));
            self->queue_.emplace(std::make_pair(deadline, self->nextSequence_++), id);
            self->deadline_.emplace(id, deadline);
        } else {
            done.emplace(std::move(it->second));
            self->timers_.erase(it);
            timer = &*done;
        }
        JSObjectRef function = timer->function.object();
        jsc::ArgumentList arguments(ctx);
        for (const auto& a : timer->arguments) arguments.push(a.get());
        JSValueRef exception = nullptr;
        JSObjectCallAsFunction(ctx, function, nullptr, arguments.size(), arguments.data(),
                               &exception);
        if (exception) self->onException_(exception, "a timer callback");
    }
    self->armSource();
    return G_SOURCE_REMOVE;
}

// ---- the script's global functions ----

namespace {

template <bool repeats>
JSValueRef startTimer(ScriptRuntime& runtime, JSContextRef c, size_t argc, const JSValueRef argv[],
                      JSValueRef* exception) {
    JSObjectRef fn = argc > 0 ? JSValueToObject(c, argv[0], nullptr) : nullptr;
    if (!fn || !JSObjectIsFunction(c, fn)) {
        *exception = runtime.makeTypeError(c, std::string(repeats ? "setInterval" : "setTimeout") +
                                                  ": the callback must be a function");
        return JSValueMakeUndefined(c);
    }
    // A missing delay counts as 0, and so does one that does not convert to a finite number, or is
    // negative. The upper bound keeps the milliseconds within what armSource casts to guint.
    double delay = argc > 1 ? JSValueToNumber(c, argv[1], nullptr) : 0.0;
    if (!std::isfinite(delay) || delay < 0) delay = 0;
    if (delay > 2147483647.0) delay = 2147483647.0;
    JSContextRef global = runtime.context();
    ScriptTimers::Timer timer{jsc::Protected(global, fn),
                              {},
                              std::chrono::milliseconds(static_cast<std::int64_t>(delay)),
                              repeats};
    // Arguments after the delay are kept for the callback, protected from garbage collection along
    // with it because the timer outlives this call.
    for (size_t i = 2; i < argc; ++i) timer.arguments.emplace_back(global, argv[i]);
    auto interval = timer.interval;
    std::uint64_t id = runtime.timers().add(std::move(timer), interval);
    return JSValueMakeNumber(c, static_cast<double>(id));
}

JSValueRef clearTimer(ScriptRuntime& runtime, JSContextRef c, size_t argc, const JSValueRef argv[],
                      JSValueRef*) {
    if (argc > 0 && JSValueIsNumber(c, argv[0])) {
        double id = JSValueToNumber(c, argv[0], nullptr);
        if (id >= 1 && std::trunc(id) == id) runtime.timers().clear(static_cast<std::uint64_t>(id));
    }
    return JSValueMakeUndefined(c);
}

// Both kinds share one id sequence and one clearing function, so clearTimeout also ends an
// interval and clearInterval a timeout.
constexpr std::array<GlobalFunction, 4> kTimerGlobals{{
    {"setTimeout", &startTimer<false>},
    {"setInterval", &startTimer<true>},
    {"clearTimeout", &clearTimer},
    {"clearInterval", &clearTimer},
}};

}  // namespace

std::span<const GlobalFunction> ScriptTimers::globals() {
    return kTimerGlobals;
}

}  // namespace varnelo::host
