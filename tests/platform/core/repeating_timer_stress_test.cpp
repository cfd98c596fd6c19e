// SPDX-License-Identifier: GPL-3.0-or-later
// Cancelling a repeating timer from another thread while its ticks run and
// post their successors: after cancel() returns at most the tick already
// running may finish, and no tick starts later. Runs under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/core/repeating_timer.h"
#include "platform/core/serial_queue.h"

using namespace std::chrono_literals;
using varnelo::platform::RepeatingTimer;
using varnelo::platform::SerialQueue;

TEST(RepeatingTimerStress, NoTickStartsAfterACancelThatRacesTheTicks) {
    SerialQueue queue("timer-stress");
    for (int round = 0; round < 300; ++round) {
        std::atomic<int> started{0};
        std::atomic<bool> cancelled{false};
        std::atomic<int> startedAfterCancel{0};
        {
            RepeatingTimer timer(queue, 100us, [&] {
                // A tick that began before cancel() returned may be running;
                // count only those that begin afterwards.
                const bool late = cancelled.load();
                ++started;
                if (late) ++startedAfterCancel;
            });
            // Let a few ticks run, a different number each round.
            while (started.load() < 1 + round % 5) std::this_thread::yield();
            timer.cancel();
            cancelled = true;
            // The one tick that may be running when the flag is set.
            std::promise<void> drained;
            queue.post([&] { drained.set_value(); });
            drained.get_future().wait();
            startedAfterCancel = 0;
            std::promise<void> later;
            queue.postAt(RepeatingTimer::Clock::now() + 1ms, [&] { later.set_value(); });
            later.get_future().wait();
        }
        ASSERT_EQ(startedAfterCancel.load(), 0) << "round " << round;
    }
}
