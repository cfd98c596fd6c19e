#pragma once
// Running a GLib main context in a test until something has happened, with
// a limit so a fault fails the test instead of hanging it.

#include <glib.h>

#include <chrono>
#include <functional>

namespace varnelo::test {

inline bool runUntil(GMainContext* context, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    bool expired = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(
        timer,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &expired, nullptr);
    g_source_attach(timer, context);
    while (!done() && !expired) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    return done();
}

// Dispatches whatever arrives for `span`: for checking that nothing more does.
inline void runFor(GMainContext* context, std::chrono::milliseconds span) {
    runUntil(
        context, [] { return false; }, span);
}

}  // namespace varnelo::test
