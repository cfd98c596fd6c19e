// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A repeating timer on a queue (a serial queue, or the main thread's). Its
// ticks keep to absolute deadlines, first + n × interval, so the rate does
// not drift however long a tick takes or however late the queue wakes. A
// tick that would fall behind is dropped rather than run in a burst. It can
// be paused and resumed; a resumed timer comes back on the same grid.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/core/executor.h"

namespace varnelo::platform {

class RepeatingTimer {
  public:
    using Clock = TimedExecutor::Clock;
    using Handler = std::function<void()>;

    enum class FirstTick {
        now,               // posted at once, behind tasks already posted
        afterOneInterval,  // at the start time + one interval
        // At the first whole multiple of the interval on the queue's clock
        // (since its epoch) after the start, and on that grid from then on:
        // every timer of the same interval so started ticks at the same
        // instants, and a queue that has two wakes once for both.
        onTheClock,
    };

    // Starts ticking on `queue`; tick n is due at its start time + n ×
    // interval. `queue` must outlive the timer; the timer does not own it,
    // so a tick can never be the one to destroy its own queue.
    // Thread: any.
    RepeatingTimer(TimedExecutor& queue, Clock::duration interval, Handler handler,
                   FirstTick first = FirstTick::now);

    // Cancels.
    ~RepeatingTimer();

    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    // No tick begins after this returns; a tick already running runs to its
    // end. Cancelling twice does nothing.
    // Thread: any, the handler included.
    void cancel();

    // No tick begins until resume(); from inside the handler, none follows
    // the running one. Pausing a paused timer does nothing.
    // Thread: the queue's own, the handler included.
    void pause();

    // Ticks again, from the first grid deadline after now: the grid of the
    // start time, not a new one. Resuming a running timer does nothing.
    // Thread: the queue's own, the handler included.
    void resume();

    // Thread: the queue's own.
    bool paused() const;

    // The deadline of the next tick when the queue is at `now`: the first
    // first + k × interval (k ≥ 1) strictly after `now`. Missed deadlines are
    // skipped, later ones keep their places on the grid.
    // Thread: any. Real-time safe: yes.
    static Clock::time_point nextDeadline(Clock::time_point first, Clock::duration interval,
                                          Clock::time_point now);

  private:
    struct State;
    static void tick(const std::shared_ptr<State>& state, std::uint64_t generation);
    static void scheduleNext(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

}  // namespace varnelo::platform
