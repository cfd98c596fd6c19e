// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Repeating work on a queue: a callback run on an executor at a fixed
// period, on an absolute grid (tick n due at the start + n × period), so the
// rate does not drift however long a tick takes. The engine's decay timer
// and metronome are repetitions; the program's scheduler runs them on the
// main loop's and the serial queues' own deadlines, and tests use a manual
// one whose time moves only when they say so.

#include <chrono>
#include <functional>
#include <memory>

#include "platform/core/executor.h"

namespace varnelo::platform {

// One repeating callback, as its owner holds it. Dropping the handle
// cancels it.
class Repetition {
  public:
    virtual ~Repetition() = default;

    // No tick begins after this returns; a tick already running runs to its
    // end. Cancelling twice does nothing.
    // Thread: any, the callback included.
    virtual void cancel() = 0;

    // No tick begins until resume(); from inside the callback, none follows
    // the running one. Pausing a paused repetition does nothing.
    // Thread: the executor's own, the callback included.
    virtual void pause() = 0;

    // Ticks again from the first grid point after now: the grid of the
    // start, not a new one. Resuming a running repetition does nothing.
    // Thread: the executor's own, the callback included.
    virtual void resume() = 0;

    // Thread: the executor's own.
    virtual bool paused() const = 0;
};

class Scheduler {
  public:
    using Clock = TimedExecutor::Clock;
    using Callback = std::function<void()>;

    enum class FirstTick {
        now,               // posted at once, behind tasks already posted
        afterOneInterval,  // at the start + one period
        // At the first whole multiple of the period on the executor's clock
        // after the start, then on that grid: repetitions of one period so
        // started tick together, in one wake of their executor.
        onTheClock,
    };

    virtual ~Scheduler() = default;

    // Runs `callback` on `executor` every `period` from now on, on the grid
    // of now; a tick that would fall behind is skipped, never run in a
    // burst. `executor` must outlive the repetition.
    // Thread: any.
    [[nodiscard]] virtual std::unique_ptr<Repetition> repeat(TimedExecutor& executor,
                                                             Clock::duration period,
                                                             FirstTick first,
                                                             Callback callback) = 0;
};

// The program's scheduler: each repetition a RepeatingTimer on the
// executor's own deadlines (the main loop's monotonic clock, a serial
// queue's condition variable).
class QueueScheduler final : public Scheduler {
  public:
    std::unique_ptr<Repetition> repeat(TimedExecutor& executor, Clock::duration period,
                                       FirstTick first, Callback callback) override;
};

}  // namespace varnelo::platform
