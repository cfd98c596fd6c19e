// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Running a GLib main context in a test until something has happened, with
// a limit so that a fault fails the test instead of hanging it. For a wait
// on another thread that needs no context run, see wait.h.

#include <glib.h>

#include <chrono>
#include <functional>

namespace varnelo::test {

// Runs `context` (the global default one when null) until `done()` holds
// or `limit` passes; whether it holds. done() is looked at after each
// dispatch and at least every 5 ms, so it may also wait on another thread
// or process that never wakes the context.
inline bool runUntil(GMainContext* context, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    GSource* tick = g_timeout_source_new(5);
    g_source_set_callback(
        tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, context);
    bool ok = false;
    while (!(ok = done()) && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(context, TRUE);
    }
    g_source_destroy(tick);
    g_source_unref(tick);
    return ok;
}

// The same on the global default context.
inline bool runUntil(const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return runUntil(nullptr, done, limit);
}

// Dispatches whatever arrives for `span`: for checking that nothing more
// does.
inline void runFor(GMainContext* context, std::chrono::milliseconds span) {
    runUntil(
        context, [] { return false; }, span);
}

inline void runFor(std::chrono::milliseconds span) {
    runFor(nullptr, span);
}

}  // namespace varnelo::test
