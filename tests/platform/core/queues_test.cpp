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

// The vector needs no lock, because tasks never overlap and the queue is destroyed before the
// vector is read.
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
                // The counter's previous value is nonzero only if another task is still between
                // its two updates.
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

// Tasks with the same deadline keep their posting order, and one posted without a deadline runs
// ahead of those still waiting, though it was posted last.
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
    // Has the latest deadline, so once it fulfils the promise the other tasks have run.
    queue.postAt(now + 40ms, [&] { done.set_value(); });
    EXPECT_TRUE(queue.cancel(dropped));
    // The task is already gone, so a second cancel reports false.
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

// The loop runs on the test's own thread while another thread posts, so the vector is only written
// by the loop thread.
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
            // Queued behind the push of 1000, so that runs before the loop ends. Quitting from
            // within a task also means the loop is already running; a quit before g_main_loop_run
            // would have no effect.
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

// Work that may wait for the loop's next wake-up: posted while a deadline is
// due in time, it wakes nobody and runs, in posting order, at whatever wakes
// the loop next (the deadline at the latest, ahead of the deadline's own
// tasks); posted when nothing would wake the loop in time, or when the
// deadline it counted on goes, it wakes the loop as post() does.
TEST(MainQueue, WorkThatMayWaitRunsAtTheNextWakeUpAndWakesTheLoopOnlyWhenNothingElseWould) {
    GMainContext* context = g_main_context_new();
    MainQueue queue(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    // Counts the loop's iterations: each one prepares every source once.
    struct CountingSource {
        GSource source;
        std::atomic<int>* count;
    };
    static GSourceFuncs counting = {
        [](GSource* source, gint* timeout) -> gboolean {
            *timeout = -1;
            reinterpret_cast<CountingSource*>(source)->count->fetch_add(1);
            return FALSE;
        },
        nullptr,
        [](GSource*, GSourceFunc, gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
        nullptr,
        nullptr,
        nullptr};
    std::atomic<int> iterationCount{0};
    std::atomic<int>* iterations = &iterationCount;
    GSource* counter = g_source_new(&counting, sizeof(CountingSource));
    reinterpret_cast<CountingSource*>(counter)->count = iterations;
    g_source_attach(counter, context);
    std::atomic<pid_t> loopTid{0};
    std::thread loopThread([&] {
        loopTid = gettid();
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
    });
    auto waitAsleep = [&] {
        return varnelo::test::waitUntil([&] { return loopTid != 0 && isAsleep(loopTid); });
    };
    std::mutex mutex;
    std::vector<std::string> ran;
    auto note = [&](std::string what) {
        std::lock_guard lock(mutex);
        ran.push_back(std::move(what));
    };
    auto ranNow = [&] {
        std::lock_guard lock(mutex);
        return ran;
    };

    // A deadline an hour away: work that may wait two hours wakes nobody,
    // and runs with the next post, before it, in the same iteration.
    const std::uint64_t far = queue.postAt(Clock::now() + 1h, [&] { note("far"); });
    ASSERT_TRUE(waitAsleep());
    const int before = iterations->load();
    queue.postBy(Clock::now() + 2h, [&] { note("waited"); });
    ASSERT_TRUE(waitAsleep());
    std::promise<int> posted;
    queue.post([&] {
        note("posted");
        posted.set_value(iterations->load());
    });
    auto postedFuture = posted.get_future();
    ASSERT_EQ(postedFuture.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(postedFuture.get(), before) << "the waiting work woke the loop";
    EXPECT_EQ(ranNow(), (std::vector<std::string>{"waited", "posted"}));

    // The deadline it counted on is cancelled: it wakes the loop then.
    std::promise<void> afterCancel;
    ASSERT_TRUE(waitAsleep());
    queue.postBy(Clock::now() + 2h, [&] { afterCancel.set_value(); });
    EXPECT_TRUE(queue.cancel(far));
    EXPECT_EQ(afterCancel.get_future().wait_for(5s), std::future_status::ready);

    // Nothing due in time: it runs at once.
    std::promise<void> alone;
    queue.postBy(Clock::now() + 1h, [&] { alone.set_value(); });
    EXPECT_EQ(alone.get_future().wait_for(5s), std::future_status::ready);

    // Waiting for a near deadline: it runs first when the deadline comes,
    // as if just before it, and what it posts for that deadline runs there.
    {
        std::lock_guard lock(mutex);
        ran.clear();
    }
    std::promise<void> due;
    const Clock::time_point deadline = Clock::now() + 30ms;
    Clock::time_point waitedNow;
    queue.postAt(deadline, [&] { note("deadline"); });
    ASSERT_TRUE(waitAsleep());  // setting a deadline wakes the loop once
    queue.postBy(Clock::now() + 1h, [&] {
        note("waited");
        waitedNow = queue.now();
        queue.postAt(queue.now() + 1us, [&] {
            note("posted for the deadline");
            due.set_value();
        });
    });
    ASSERT_EQ(due.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_LT(waitedNow, deadline);
    EXPECT_EQ(ranNow(),
              (std::vector<std::string>{"waited", "deadline", "posted for the deadline"}));
    EXPECT_GE(queue.now(), deadline) << "the clock stays early after the waiting task";

    queue.post([&] { g_main_loop_quit(loop); });
    loopThread.join();
    g_source_destroy(counter);
    g_source_unref(counter);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
}

TEST(Log, TestSinkReceivesWholeLines) {
    std::vector<std::string> lines;
    varnelo::platform::setLogSinkForTesting([&](std::string_view l) { lines.emplace_back(l); });
    varnelo::platform::logLine("[Test] one");
    varnelo::platform::logLine("[Test] two");
    // The sink refers to the local vector, so it has to be replaced before the test returns.
    varnelo::platform::setLogSinkForTesting({});
    EXPECT_EQ(lines, (std::vector<std::string>{"[Test] one", "[Test] two"}));
}
