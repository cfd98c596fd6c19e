// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/core/scheduler.h"

#include <utility>

#include "platform/core/repeating_timer.h"

namespace varnelo::platform {

namespace {

class TimerRepetition final : public Repetition {
  public:
    TimerRepetition(TimedExecutor& executor, Scheduler::Clock::duration period,
                    RepeatingTimer::FirstTick first, Scheduler::Callback callback)
        : timer_(executor, period, std::move(callback), first) {}

    void cancel() override { timer_.cancel(); }
    void pause() override { timer_.pause(); }
    void resume() override { timer_.resume(); }
    bool paused() const override { return timer_.paused(); }

  private:
    RepeatingTimer timer_;  // cancels when destroyed
};

}  // namespace

std::unique_ptr<Repetition> QueueScheduler::repeat(TimedExecutor& executor, Clock::duration period,
                                                   FirstTick first, Callback callback) {
    const auto firstTick = first == FirstTick::now ? RepeatingTimer::FirstTick::now
                           : first == FirstTick::onTheClock
                               ? RepeatingTimer::FirstTick::onTheClock
                               : RepeatingTimer::FirstTick::afterOneInterval;
    return std::make_unique<TimerRepetition>(executor, period, firstTick, std::move(callback));
}

}  // namespace varnelo::platform
