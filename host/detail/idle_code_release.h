// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Internal: hands JavaScriptCore's code back to the kernel while the script
// thread rests. The application's script works for a few milliseconds per
// event and is idle for minutes at a time, yet the engine's library stays
// resident at some 14 MB: its start-up (the engine's own set-up, parsing
// and compiling the bundle, the first render) touches far more code than an
// event ever runs again. After a whole interval in which the thread did no
// script work, those pages are paged out (platform::releaseFilePagesAt);
// the next event reads back only what it runs, from the page cache while
// the kernel still holds it there.

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <functional>

namespace varnelo::host {

class IdleCodeRelease {
  public:
    // The thread's CPU time, and what releases the code.
    struct Hooks {
        std::function<std::chrono::nanoseconds()> threadCpuTime;
        std::function<void()> release;
    };

    // Checks every `interval` on `context`, whose loop runs on the thread
    // to watch; the first check looks back to now. Whole seconds use
    // GLib's second timers, which the system may fire together with other
    // wake-ups.
    // Thread: the one that runs `context`.
    IdleCodeRelease(GMainContext* context, std::chrono::milliseconds interval, Hooks hooks);
    // With the real hooks: this thread's CPU time, and the release of
    // JavaScriptCore's read-only mappings, its outcome logged the first
    // time only.
    IdleCodeRelease(GMainContext* context, std::chrono::milliseconds interval);
    ~IdleCodeRelease();
    IdleCodeRelease(const IdleCodeRelease&) = delete;
    IdleCodeRelease& operator=(const IdleCodeRelease&) = delete;

    // How many times the code was released: once per stretch of rest.
    std::uint64_t releases() const { return releases_; }

    // A thread that spent less CPU than this between two checks did no
    // script work: the check itself costs microseconds.
    static constexpr std::chrono::nanoseconds kIdleCpu = std::chrono::milliseconds(2);

  private:
    static gboolean onCheck(gpointer self);
    void check();

    Hooks hooks_;
    GSource* source_ = nullptr;
    std::chrono::nanoseconds lastCpu_{};
    bool released_ = false;  // since the thread last worked
    std::uint64_t releases_ = 0;
};

}  // namespace varnelo::host
