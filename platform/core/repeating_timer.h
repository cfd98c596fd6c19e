#pragma once
// A repeating timer on a serial queue. Its ticks keep to absolute deadlines,
// first + n × interval, so the rate does not drift however long a tick takes
// or however late the queue wakes; the first tick runs at once. A tick that
// would fall behind is dropped rather than run in a burst.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/core/serial_queue.h"

namespace varnelo::platform {

class RepeatingTimer {
  public:
    using Clock = SerialQueue::Clock;
    using Handler = std::function<void()>;

    // Starts ticking on `queue`: the first tick is posted at once (behind
    // tasks already posted), tick n is due at its start time + n × interval.
    // `queue` must outlive the timer; the timer does not own it, so a tick
    // can never be the one to destroy its own queue.
    // Thread: any.
    RepeatingTimer(SerialQueue& queue, Clock::duration interval, Handler handler);

    // Cancels.
    ~RepeatingTimer();

    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    // No tick begins after this returns; a tick already running runs to its
    // end. Cancelling twice does nothing.
    // Thread: any, the handler included.
    void cancel();

    // The deadline of the next tick when the queue is at `now`: the first
    // first + k × interval (k ≥ 1) strictly after `now`. Missed deadlines are
    // skipped, later ones keep their places on the grid.
    // Thread: any. Real-time safe: yes.
    static Clock::time_point nextDeadline(Clock::time_point first, Clock::duration interval,
                                          Clock::time_point now);

  private:
    struct State;
    static void tick(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

}  // namespace varnelo::platform
