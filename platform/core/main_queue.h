// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Posting work to the main thread: the GLib main loop on the default main
// context. Tasks run in posting order; delayed tasks run at their deadlines,
// in deadline order (one GLib source whose ready time is the earliest
// deadline, on the monotonic clock that std::chrono::steady_clock reads too).

#include <glib.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "platform/core/executor.h"

namespace varnelo::platform {

class MainQueue final : public TimedExecutor {
  public:
    // Serves `context` (the default main context when null). The thread that
    // runs the context's loop is the main thread for this queue.
    explicit MainQueue(GMainContext* context = nullptr);
    ~MainQueue() override;

    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    // Thread: any. Never runs `task` inline.
    void post(Task task) override;
    // Like post(), in the same order, for work that may wait until
    // `latest`: when the loop has a deadline of its own due by then, the
    // task waits for the loop's next wake-up, whatever wakes it, rather
    // than waking it now. Woken by that deadline, it runs ahead of the
    // deadline's tasks and as if just before it: now() reads a microsecond
    // before the deadline while it runs, since it was posted before. Work
    // shown to the desktop only on a grid anyway needs no wake-up of its
    // own, and is shown at the grid point it would have been.
    // Thread: any. Never runs `task` inline.
    void postBy(Clock::time_point latest, Task task);

    // The steady clock; within a task that waited for a deadline (postBy),
    // no later than a microsecond before that deadline.
    // Thread: any.
    Clock::time_point now() const override;
    // Thread: any. Never before the deadline; after it by the main loop's
    // millisecond of rounding at best. Tasks with equal deadlines run in
    // posting order.
    std::uint64_t postAt(Clock::time_point deadline, Task task) override;
    bool cancel(std::uint64_t id) override;
    bool isCurrent() const override;

    GMainContext* context() const { return context_; }

    // The process-wide queue of the default main context.
    static MainQueue& shared();

  private:
    static gboolean drain(gpointer self);
    static gboolean runDue(gpointer self);
    // Runs every posted task, in order; `waitedFor`, when they waited for
    // that deadline. Thread: the loop's.
    void runPosted(Clock::time_point waitedFor = Clock::time_point::max());
    // Runs the tasks that waited, at a wake-up of the loop. Thread: the
    // loop's.
    void runWaiting();
    // Wakes the loop for the posted tasks. Holds mutex_.
    void wakeLocked();
    // Points the timer source at the earliest deadline; wakes the loop if a
    // waiting task can no longer wait for it. Holds mutex_.
    void armTimerLocked();
    // The earliest delayed task's deadline; max() without one. Holds mutex_.
    Clock::time_point earliestDeadlineLocked() const;
    // The source that runs waiting tasks at any wake-up of the loop.
    static GSourceFuncs waitingFuncs;
    struct WaitingSource;

    GMainContext* context_;
    std::mutex mutex_;
    std::deque<Task> tasks_;
    GSource* pending_ = nullptr;  // the idle source that will drain, if any
    // Keyed by (deadline, id) so equal deadlines keep posting order.
    std::map<std::pair<Clock::time_point, std::uint64_t>, Task> delayed_;
    std::map<std::uint64_t, Clock::time_point> delayedIndex_;
    std::uint64_t nextDelayedId_ = 1;
    GSource* timer_ = nullptr;  // made at the first postAt; ready at the earliest deadline
    // Posted tasks wait without a wake-up (postBy) while none is pending_;
    // the earliest `latest` among them.
    Clock::time_point waitingBy_ = Clock::time_point::max();
    Clock::time_point lastWaitPosted_;  // when the last of them was posted
    GSource* waiting_ = nullptr;        // runs waiting tasks at any wake-up
    std::atomic<bool> tasksWait_{false};
};

}  // namespace varnelo::platform
