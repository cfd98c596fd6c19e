// SPDX-License-Identifier: GPL-3.0-or-later
// The scheduler the program runs with, and the manual one the engine's
// tests move time with: both must keep a repetition on the grid of its
// start, and a dropped handle must stop it.

#include "platform/core/scheduler.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "platform/core/main_queue.h"
#include "tests/support/main_loop.h"
#include "tests/support/manual_scheduler.h"

using namespace std::chrono_literals;
using varnelo::platform::MainQueue;
using varnelo::platform::QueueScheduler;
using varnelo::platform::Scheduler;
using varnelo::platform::TimedExecutor;
using varnelo::test::ManualScheduler;
using varnelo::test::runUntil;

namespace {

// An executor the test runs by hand; the manual scheduler only posts.
class TaskList final : public TimedExecutor {
  public:
    // Only queues the task. Nothing runs until runAll(), so a test can pause or drop a handle
    // while a tick is due but has not yet run.
    void post(Task task) override { tasks_.push_back(std::move(task)); }
    // The tests are single-threaded, so the caller is always on this executor.
    bool isCurrent() const override { return true; }
    // ADD_FAILURE marks the test failed but does not leave the function, so an id must still be
    // returned.
    std::uint64_t postAt(Clock::time_point, Task) override {
        ADD_FAILURE() << "the manual scheduler posts due ticks, it never asks for a deadline";
        return 1;
    }
    bool cancel(std::uint64_t) override { return false; }

    // Takes the task off the deque before running it, so a task may post others while it runs;
    // those run in this same call, because the loop goes on until the deque is empty.
    void runAll() {
        while (!tasks_.empty()) {
            Task task = std::move(tasks_.front());
            tasks_.pop_front();
            task();
        }
    }

  private:
    std::deque<Task> tasks_;
};

}  // namespace

TEST(QueueScheduler, RunsTheFirstTickAtOnceOnTheMainContextAndNothingOnceTheHandleIsDropped) {
    GMainContext* context = g_main_context_new();
    {
        MainQueue queue(context);
        QueueScheduler scheduler;
        int ticks = 0;
        auto repetition = scheduler.repeat(queue, 1h, Scheduler::FirstTick::now, [&] { ++ticks; });
        ASSERT_TRUE(runUntil(context, [&] { return ticks != 0; }));
        EXPECT_EQ(ticks, 1);

        int dropped = 0;
        auto cancelled = scheduler.repeat(queue, 1h, Scheduler::FirstTick::now, [&] { ++dropped; });
        cancelled.reset();  // before its first tick has run
        bool reached = false;
        queue.post([&] { reached = true; });
        ASSERT_TRUE(runUntil(context, [&] { return reached; }));
        EXPECT_EQ(dropped, 0);
    }
    g_main_context_unref(context);
}

TEST(ManualScheduler, FiresWhatFallsDueInTimeOrderOnTheGridOfEachStart) {
    ManualScheduler scheduler;
    TaskList tasks;
    std::vector<std::string> ran;
    auto decay = scheduler.repeat(tasks, 50ms, Scheduler::FirstTick::afterOneInterval,
                                  [&] { ran.push_back("decay"); });
    scheduler.advance(30ms);
    auto metronome =
        scheduler.repeat(tasks, 200ms, Scheduler::FirstTick::now, [&] { ran.push_back("tick"); });
    tasks.runAll();
    EXPECT_EQ(ran, std::vector<std::string>{"tick"});  // at once, at 30 ms

    ran.clear();
    // Both repetitions fall due within this one step and must be posted in order of their
    // deadlines, not of their registration. The metronome began at 30 ms, so its second tick is at
    // 30 + 200 = 230 ms, the very end of the step.
    scheduler.advance(200ms);  // to 230 ms
    tasks.runAll();
    EXPECT_EQ(ran, (std::vector<std::string>{"decay", "decay", "decay", "decay", "tick"}))
        << "decay at 50, 100, 150, 200; the metronome at 230";
}

TEST(ManualScheduler, APausedRepetitionResumesOnItsOldGridAndDropsTicksQueuedBeforeThePause) {
    ManualScheduler scheduler;
    TaskList tasks;
    int ticks = 0;
    auto repetition =
        scheduler.repeat(tasks, 50ms, Scheduler::FirstTick::afterOneInterval, [&] { ++ticks; });
    // The ticks of 50 and 100 ms are now in the task list, not yet run. The pause has to reach
    // them there, as the executor cannot cancel.
    scheduler.advance(100ms);  // two ticks queued
    repetition->pause();
    tasks.runAll();
    EXPECT_EQ(ticks, 0);
    EXPECT_TRUE(repetition->paused());

    scheduler.advance(30ms);  // to 130 ms: nothing while paused
    repetition->resume();
    // Reaches 149 ms, one short of the grid point at 150. A grid begun anew at the resume would
    // put the next tick at 180 ms, and the last check below would fail.
    scheduler.advance(19ms);
    tasks.runAll();
    EXPECT_EQ(ticks, 0);
    scheduler.advance(1ms);  // 150 ms, on the grid of the start
    tasks.runAll();
    EXPECT_EQ(ticks, 1);
}

TEST(ManualScheduler, APauseFromInsideTheCallbackEndsTheTicksAfterIt) {
    ManualScheduler scheduler;
    TaskList tasks;
    int ticks = 0;
    // Declared before the call so that the callback can reach the handle by reference. The first
    // tick comes one interval later, when the assignment is long done.
    std::unique_ptr<varnelo::platform::Repetition> repetition;
    repetition = scheduler.repeat(tasks, 50ms, Scheduler::FirstTick::afterOneInterval, [&] {
        if (++ticks == 2) repetition->pause();
    });
    // Queues five ticks, for 50 to 250 ms, before any has run. The second one pauses, so the three
    // behind it must find the repetition paused and do nothing.
    scheduler.advance(250ms);
    tasks.runAll();
    EXPECT_EQ(ticks, 2);
}

TEST(ManualScheduler, DroppingTheHandleCancelsEvenATickAlreadyQueued) {
    ManualScheduler scheduler;
    TaskList tasks;
    int ticks = 0;
    auto repetition =
        scheduler.repeat(tasks, 50ms, Scheduler::FirstTick::afterOneInterval, [&] { ++ticks; });
    // Leaves the tick of 50 ms in the task list, so the reset below has both a queued tick and the
    // future ones to stop.
    scheduler.advance(50ms);
    EXPECT_EQ(scheduler.liveRepetitions(), 1u);
    repetition.reset();
    EXPECT_EQ(scheduler.liveRepetitions(), 0u);
    scheduler.advance(200ms);
    tasks.runAll();
    EXPECT_EQ(ticks, 0);
}
