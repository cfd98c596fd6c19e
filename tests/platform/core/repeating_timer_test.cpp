// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/core/repeating_timer.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "platform/core/main_queue.h"
#include "platform/core/serial_queue.h"
#include "tests/support/main_loop.h"
#include "tests/support/manual_executor.h"

using namespace std::chrono_literals;
using varnelo::platform::MainQueue;
using varnelo::platform::RepeatingTimer;
using varnelo::platform::SerialQueue;
using varnelo::test::ManualExecutor;
using varnelo::test::runUntil;
using Clock = RepeatingTimer::Clock;

namespace {

// Waits until every task posted to `queue` so far has run.
void drain(SerialQueue& queue) {
    std::promise<void> done;
    queue.post([&] { done.set_value(); });
    done.get_future().wait();
}

}  // namespace

TEST(RepeatingTimer, NextDeadlineStaysOnTheGridOfTheFirstTick) {
    const Clock::time_point first{1000ms};
    struct Case {
        Clock::duration now;  // after `first`
        Clock::duration next;
    } cases[] = {
        {0ms, 200ms},      // the first tick ran on time
        {3ms, 200ms},      // a late wake does not push the grid
        {199ms, 200ms},    //
        {200ms, 400ms},    // exactly on a deadline: the one after
        {215ms, 400ms},    // a slow tick does not shift the next one
        {1030ms, 1200ms},  // deadlines missed while busy are dropped, not burst
        {-5ms, 200ms},     // a clock read just before `first`
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RepeatingTimer::nextDeadline(first, 200ms, first + c.now) - first, c.next)
            << "now = first + "
            << std::chrono::duration_cast<std::chrono::milliseconds>(c.now).count() << " ms";
    }
}

TEST(RepeatingTimer, TheFirstTickRunsAtOnceOnTheQueue) {
    SerialQueue queue("timer-test");
    std::atomic<int> ticks{0};
    std::atomic<bool> onQueue{false};
    RepeatingTimer timer(queue, 1h, [&] {
        ++ticks;
        onQueue = queue.isCurrent();
    });
    drain(queue);  // posted after the first tick, so it runs after it
    EXPECT_EQ(ticks.load(), 1);
    EXPECT_TRUE(onQueue.load());
}

TEST(RepeatingTimer, TicksNeverRunBeforeTheirDeadlines) {
    SerialQueue queue("timer-test");
    std::vector<Clock::time_point> at;
    std::promise<void> fifth;
    const Clock::time_point before = Clock::now();
    RepeatingTimer timer(queue, 5ms, [&] {
        at.push_back(Clock::now());
        if (at.size() == 5) fifth.set_value();
    });
    fifth.get_future().wait();
    timer.cancel();
    drain(queue);
    ASSERT_GE(at.size(), 5u);
    for (std::size_t n = 1; n < at.size(); ++n) {
        // Tick n is due at first + n × 5 ms, and first is no earlier than
        // `before`; a late queue may skip a deadline but never runs early.
        EXPECT_GE(at[n] - before, n * 5ms) << "tick " << n;
    }
}

TEST(RepeatingTimer, CancelLetsARunningTickFinishAndStartsNoOther) {
    SerialQueue queue("timer-test");
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0}, finished{0};
    RepeatingTimer timer(queue, 1ms, [&] {
        if (started++ == 0) {
            entered.set_value();
            released.wait();
        }
        ++finished;
    });
    entered.get_future().wait();
    timer.cancel();  // while the first tick runs
    release.set_value();
    // Long past several 1 ms deadlines: none of them may tick.
    std::promise<void> later;
    queue.postAt(Clock::now() + 30ms, [&] { later.set_value(); });
    later.get_future().wait();
    EXPECT_EQ(started.load(), 1);
    EXPECT_EQ(finished.load(), 1);
    timer.cancel();  // a second cancel changes nothing
}

TEST(RepeatingTimer, DestroyingTheTimerStopsItsTicks) {
    SerialQueue queue("timer-test");
    std::atomic<int> ticks{0};
    {
        RepeatingTimer timer(queue, 1ms, [&] { ++ticks; });
        drain(queue);
    }
    const int atDestruction = ticks.load();
    std::promise<void> later;
    queue.postAt(Clock::now() + 20ms, [&] { later.set_value(); });
    later.get_future().wait();
    EXPECT_EQ(ticks.load(), atDestruction);
}

TEST(RepeatingTimer, PausedInsideItsHandlerItTicksNoMoreUntilResumedAndCanBeCancelledWhilePaused) {
    ManualExecutor queue;
    int ticks = 0;
    std::unique_ptr<RepeatingTimer> timer;
    timer = std::make_unique<RepeatingTimer>(queue, 2ms, [&] {
        if (++ticks == 3) timer->pause();
    });
    const Clock::time_point first = queue.now();
    queue.runDue();  // the first tick, at once
    queue.advance(4ms);
    EXPECT_EQ(ticks, 3);
    EXPECT_TRUE(timer->paused());
    queue.advance(30ms);
    EXPECT_EQ(ticks, 3) << "no tick while paused";
    EXPECT_EQ(queue.pending(), 0u);

    timer->resume();
    timer->resume();  // a second resume starts no second chain
    queue.advance(40ms);
    // Back on the grid of the first tick: first + 36 ms to first + 74 ms.
    EXPECT_EQ(queue.now() - first, 74ms);
    EXPECT_EQ(ticks, 3 + 20) << "one chain of ticks, not two";

    timer->pause();  // outside the handler: drops the posted tick
    EXPECT_EQ(queue.pending(), 0u);
    queue.advance(20ms);
    EXPECT_EQ(ticks, 23);
    timer.reset();  // cancelled while paused
    queue.advance(20ms);
    EXPECT_EQ(ticks, 23);
}

TEST(RepeatingTimer, AResumedTimerComesBackOnItsOriginalGridNotOnANewOneFromTheResume) {
    ManualExecutor queue;
    std::vector<Clock::duration> at;
    std::unique_ptr<RepeatingTimer> timer;
    const Clock::time_point start = queue.now();
    timer = std::make_unique<RepeatingTimer>(
        queue, 400ms,
        [&] {
            at.push_back(queue.now() - start);
            timer->pause();
        },
        RepeatingTimer::FirstTick::afterOneInterval);
    queue.runDue();
    EXPECT_TRUE(at.empty()) << "the first tick waits one interval";
    queue.advance(400ms);
    ASSERT_EQ(at, std::vector<Clock::duration>{400ms});
    EXPECT_TRUE(timer->paused());

    // Resumed 120 ms before a grid point: the next tick is that point, not
    // 400 ms from the resume.
    queue.advance(1080ms);  // at 1480 ms
    EXPECT_EQ(at.size(), 1u) << "no tick while paused";
    timer->resume();
    queue.advance(400ms);
    EXPECT_EQ(at, (std::vector<Clock::duration>{400ms, 1600ms}));
}

// Two timers of one interval started at different moments on the clock's
// own grid tick at the same instants, whole multiples of the interval: a
// queue that serves both wakes once for the two.
TEST(RepeatingTimer, TimersOnTheClockTickTogetherOnWholeMultiplesOfTheirInterval) {
    ManualExecutor queue;
    queue.advance(13ms);  // off the grid
    std::vector<Clock::time_point> first, second;
    RepeatingTimer a(
        queue, 50ms, [&] { first.push_back(queue.now()); }, RepeatingTimer::FirstTick::onTheClock);
    queue.advance(71ms);
    RepeatingTimer b(
        queue, 50ms, [&] { second.push_back(queue.now()); }, RepeatingTimer::FirstTick::onTheClock);
    queue.advance(200ms);
    ASSERT_GE(first.size(), 5u);
    ASSERT_GE(second.size(), 4u);
    for (auto at : first) EXPECT_EQ(at.time_since_epoch() % 50ms, Clock::duration::zero());
    // b's ticks are a's from its start on.
    EXPECT_EQ(std::vector<Clock::time_point>(first.end() - second.size(), first.end()), second);
    // The first tick waits for the next multiple, never runs at once.
    ManualExecutor late;
    late.advance(50ms);  // on a multiple exactly
    std::vector<Clock::time_point> ticks;
    RepeatingTimer c(
        late, 50ms, [&] { ticks.push_back(late.now()); }, RepeatingTimer::FirstTick::onTheClock);
    late.runDue();
    EXPECT_TRUE(ticks.empty());
    late.advance(50ms);
    EXPECT_EQ(ticks.size(), 1u);
}

// The decay timer's form: on the main loop, the first tick one interval on.
TEST(RepeatingTimer, OnTheMainLoopTheFirstTickComesOneIntervalOnAndNotBefore) {
    GMainContext* context = g_main_context_new();
    {
        MainQueue queue(context);
        std::vector<Clock::time_point> at;
        const Clock::time_point before = Clock::now();
        RepeatingTimer timer(
            queue, 50ms, [&] { at.push_back(Clock::now()); },
            RepeatingTimer::FirstTick::afterOneInterval);
        ASSERT_TRUE(runUntil(context, [&] { return at.size() == 2; }));
        EXPECT_GE(at[0] - before, 50ms);
        EXPECT_GE(at[1] - before, 100ms);
    }
    g_main_context_unref(context);
}
