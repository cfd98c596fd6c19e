// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/log.h"
#include "platform/core/main_queue.h"
#include "platform/core/serial_queue.h"
#include "tests/support/main_loop.h"
#include "tests/support/wait.h"

using namespace std::chrono_literals;
using varnelo::platform::MainQueue;
using varnelo::platform::SerialQueue;
using varnelo::test::runFor;
using varnelo::test::runUntil;
using Clock = MainQueue::Clock;

namespace {

// Whether the thread `tid` of this process is blocked (state S) now.
bool isAsleep(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    return close != std::string::npos && text.compare(close + 2, 1, "S") == 0;
}

}  // namespace

TEST(SerialQueue, RunsTasksOneAtATimeInPostingOrderOnItsOwnThread) {
    std::vector<int> order;
    std::atomic<bool> overlapped{false};
    std::atomic<int> running{0};
    std::thread::id poster = std::this_thread::get_id();
    std::atomic<bool> ranElsewhere{true};
    {
        SerialQueue queue("test-serial");
        for (int i = 0; i < 200; ++i) {
            queue.post([&, i] {
                if (running.fetch_add(1) != 0) overlapped = true;
                if (std::this_thread::get_id() == poster) ranElsewhere = false;
                order.push_back(i);
                running.fetch_sub(1);
            });
        }
    }  // the destructor drains what was posted
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
    EXPECT_FALSE(overlapped);
    EXPECT_TRUE(ranElsewhere);
}

TEST(SerialQueue, DelayedTasksRunByDeadlineAndCanBeCancelled) {
    SerialQueue queue("test-delayed");
    std::mutex m;
    std::vector<std::string> order;
    std::promise<void> done;
    auto now = SerialQueue::Clock::now();
    auto add = [&](const std::string& s) {
        return [&, s] {
            std::lock_guard lock(m);
            order.push_back(s);
        };
    };
    queue.postAt(now + 30ms, add("late"));
    queue.postAt(now + 10ms, add("early"));
    queue.postAt(now + 10ms, add("early-second"));
    auto dropped = queue.postAt(now + 20ms, add("cancelled"));
    queue.postAt(now + 40ms, [&] { done.set_value(); });
    EXPECT_TRUE(queue.cancel(dropped));
    EXPECT_FALSE(queue.cancel(dropped));
    queue.post(add("now"));
    done.get_future().wait();
    std::lock_guard lock(m);
    EXPECT_EQ(order, (std::vector<std::string>{"now", "early", "early-second", "late"}));
}

// The queue's thread sleeps until the first deadline; cancelling that very
// task from another thread while it sleeps must leave it nothing stale to
// read when it wakes (the address sanitizer build holds this).
TEST(SerialQueue, CancellingTheTaskItWaitsForThenWakingItIsSafe) {
    SerialQueue queue("test-cancel");
    std::promise<pid_t> thread;
    queue.post([&] { thread.set_value(gettid()); });
    const auto id = queue.postAt(SerialQueue::Clock::now() + 10s, [] {});
    // The queue's thread is asleep once it waits for that deadline.
    const pid_t tid = thread.get_future().get();
    ASSERT_TRUE(varnelo::test::waitUntil([&] { return isAsleep(tid); }));
    std::promise<void> ran;
    EXPECT_TRUE(queue.cancel(id));
    queue.post([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

TEST(MainQueue, RunsPostedTasksOnTheLoopThreadInOrderAndNeverInline) {
    GMainContext* context = g_main_context_new();
    MainQueue queue(context);
    std::vector<int> order;
    GMainLoop* loop = g_main_loop_new(context, FALSE);

    std::thread poster([&] {
        for (int i = 0; i < 100; ++i) queue.post([&, i] { order.push_back(i); });
        queue.post([&] {
            // Posting from the loop thread queues behind, never runs inline.
            bool ranInline = false;
            queue.post([&] { order.push_back(1000); });
            ranInline = !order.empty() && order.back() == 1000;
            EXPECT_FALSE(ranInline);
            EXPECT_TRUE(queue.isCurrent());
            queue.post([&] { g_main_loop_quit(loop); });
        });
    });
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
    poster.join();

    ASSERT_EQ(order.size(), 101u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(order.back(), 1000);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
}

TEST(MainQueue, DelayedTasksRunAtTheirDeadlinesInOrderAndCancelledOnesNever) {
    GMainContext* context = g_main_context_new();
    {
        MainQueue queue(context);
        std::vector<int> ran;
        const Clock::time_point start = Clock::now();
        queue.postAt(start + 60ms, [&] { ran.push_back(3); });
        const std::uint64_t dropped = queue.postAt(start + 20ms, [&] { ran.push_back(99); });
        queue.postAt(start + 30ms, [&] { ran.push_back(2); });
        queue.postAt(start - 1s, [&] { ran.push_back(1); });  // already due
        EXPECT_TRUE(queue.cancel(dropped));
        EXPECT_FALSE(queue.cancel(dropped));
        ASSERT_TRUE(runUntil(context, [&] { return ran.size() == 3; }));
        EXPECT_GE(Clock::now() - start, 60ms);
        EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
        runFor(context, 30ms);
        EXPECT_EQ(ran.size(), 3u);
        // Pending at destruction: dropped with the queue.
        queue.postAt(Clock::now() + 1h, [&] { ran.push_back(4); });
    }
    g_main_context_unref(context);
}

TEST(Log, TestSinkReceivesWholeLines) {
    std::vector<std::string> lines;
    varnelo::platform::setLogSinkForTesting([&](std::string_view l) { lines.emplace_back(l); });
    varnelo::platform::logLine("[Test] one");
    varnelo::platform::logLine("[Test] two");
    varnelo::platform::setLogSinkForTesting({});
    EXPECT_EQ(lines, (std::vector<std::string>{"[Test] one", "[Test] two"}));
}
