#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "platform/core/repeating_timer.h"
#include "platform/core/serial_queue.h"

using namespace std::chrono_literals;
using varnelo::platform::RepeatingTimer;
using varnelo::platform::SerialQueue;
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
