// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Something that runs posted tasks one at a time, in the order they were
// posted: the main thread's loop, a serial queue, or a test's manual queue.

#include <chrono>
#include <cstdint>
#include <functional>

namespace varnelo::platform {

class Executor {
  public:
    using Task = std::function<void()>;
    virtual ~Executor() = default;

    // Queues `task`; never runs it inline, even when called from the
    // executor's own thread.
    // Thread: any.
    virtual void post(Task task) = 0;

    // True when called from the thread that runs this executor's tasks.
    // Thread: any.
    virtual bool isCurrent() const = 0;
};

// An executor that also runs tasks at a deadline: what a repeating timer
// needs of the queue it ticks on.
class TimedExecutor : public Executor {
  public:
    using Clock = std::chrono::steady_clock;

    // The time its deadlines are read against: the steady clock, or a test's
    // manual one.
    // Thread: any.
    virtual Clock::time_point now() const { return Clock::now(); }

    // Runs `task` on the executor once `deadline` has passed (never before).
    // Returns an id for cancel(), never 0.
    // Thread: any.
    virtual std::uint64_t postAt(Clock::time_point deadline, Task task) = 0;

    // Drops a delayed task that has not started. A task already running
    // runs to its end. Returns whether the task was dropped.
    // Thread: any.
    virtual bool cancel(std::uint64_t id) = 0;
};

}  // namespace varnelo::platform
