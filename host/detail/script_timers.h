// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Internal: the script's timers (setTimeout, setInterval and their clears),
// run from a GLib source on the script thread's main context.

#include <JavaScriptCore/JavaScript.h>
#include <glib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "host/detail/jsc.h"

namespace varnelo::host {

struct GlobalFunction;

class ScriptTimers {
  public:
    struct Timer {
        jsc::Protected function;
        std::vector<jsc::Protected> arguments;
        std::chrono::milliseconds interval;
        bool repeats;
    };
    // Receives an exception a timer callback threw, and where.
    using ExceptionHandler = std::function<void(JSValueRef exception, const std::string& where)>;

    // Thread: script; the script thread's context is the thread default.
    ScriptTimers(JSGlobalContextRef context, ExceptionHandler onException);
    ~ScriptTimers();
    ScriptTimers(const ScriptTimers&) = delete;
    ScriptTimers& operator=(const ScriptTimers&) = delete;

    // Takes over the timer; returns its id (from 1).
    // Thread: script.
    std::uint64_t add(Timer timer, std::chrono::milliseconds delay);
    // An unknown or finished id is no error.
    // Thread: script.
    void clear(std::uint64_t id);

    // setTimeout, setInterval, clearTimeout and clearInterval, for the
    // script's global object.
    static std::span<const GlobalFunction> globals();

  private:
    using Clock = std::chrono::steady_clock;

    void armSource();
    static gboolean fire(gpointer self);

    JSGlobalContextRef context_;
    ExceptionHandler onException_;
    // Ordered by (deadline, sequence), so equal deadlines keep their order.
    std::map<std::uint64_t, Timer> timers_;
    std::map<std::pair<Clock::time_point, std::uint64_t>, std::uint64_t> queue_;
    std::map<std::uint64_t, Clock::time_point> deadline_;
    std::uint64_t nextId_ = 1;
    std::uint64_t nextSequence_ = 0;
    GSource* source_ = nullptr;
    Clock::time_point sourceDeadline_{};
};

}  // namespace varnelo::host
