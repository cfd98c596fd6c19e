// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/core/main_queue.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace varnelo::platform {

namespace {

// A source that is ready at its ready time alone (no descriptor, no
// prepare): GLib wakes its loop for it.
gboolean dispatchAtReadyTime(GSource*, GSourceFunc callback, gpointer data) {
    return callback(data);
}

GSourceFuncs atReadyTimeFuncs = {nullptr, nullptr, &dispatchAtReadyTime, nullptr, nullptr, nullptr};

// The deadline that the tasks running on this thread waited for, if any.
thread_local const MainQueue* waitingQueue = nullptr;
thread_local MainQueue::Clock::time_point waitedDeadline;

}  // namespace

// Never ready by itself (no descriptor, no ready time): checked after every
// poll of the loop, so the waiting tasks run at whatever woke it.
struct MainQueue::WaitingSource {
    GSource source;
    MainQueue* queue;
};

GSourceFuncs MainQueue::waitingFuncs = {
    [](GSource*, gint* timeout) -> gboolean {
        *timeout = -1;
        return FALSE;
    },
    [](GSource* source) -> gboolean {
        return reinterpret_cast<WaitingSource*>(source)->queue->tasksWait_.load(
            std::memory_order_acquire);
    },
    [](GSource* source, GSourceFunc, gpointer) -> gboolean {
        reinterpret_cast<WaitingSource*>(source)->queue->runWaiting();
        return G_SOURCE_CONTINUE;
    },
    nullptr,
    nullptr,
    nullptr};

MainQueue::MainQueue(GMainContext* context)
    : context_(g_main_context_ref(context ? context : g_main_context_default())) {
    // Attached now: attaching from another thread, at the first postBy(),
    // would wake the loop.
    waiting_ = g_source_new(&waitingFuncs, sizeof(WaitingSource));
    reinterpret_cast<WaitingSource*>(waiting_)->queue = this;
    g_source_set_priority(waiting_, G_PRIORITY_DEFAULT);
    g_source_attach(waiting_, context_);
}

MainQueue::~MainQueue() {
    std::map<std::pair<Clock::time_point, std::uint64_t>, Task> delayed;
    {
        std::lock_guard lock(mutex_);
        if (pending_) {
            g_source_destroy(pending_);
            g_source_unref(pending_);
            pending_ = nullptr;
        }
        if (timer_) {
            g_source_destroy(timer_);
            g_source_unref(timer_);
            timer_ = nullptr;
        }
        if (waiting_) {
            g_source_destroy(waiting_);
            g_source_unref(waiting_);
            waiting_ = nullptr;
        }
        delayed.swap(delayed_);
        delayedIndex_.clear();
    }
    g_main_context_unref(context_);
}

MainQueue& MainQueue::shared() {
    static MainQueue* queue = new MainQueue(nullptr);  // lives as long as the process
    return *queue;
}

void MainQueue::post(Task task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    wakeLocked();
}

void MainQueue::wakeLocked() {
    if (pending_) return;
    // One idle source drains the whole FIFO, which keeps posting order
    // exact; GLib gives no order between separate idle sources.
    pending_ = g_idle_source_new();
    g_source_set_priority(pending_, G_PRIORITY_DEFAULT);
    g_source_set_callback(pending_, &MainQueue::drain, this, nullptr);
    g_source_attach(pending_, context_);
}

void MainQueue::postBy(Clock::time_point latest, Task task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (pending_) return;  // runs soon, behind the others
    if (earliestDeadlineLocked() > latest) {
        wakeLocked();
        return;
    }
    waitingBy_ = std::min(waitingBy_, latest);
    lastWaitPosted_ = Clock::now();
    tasksWait_.store(true, std::memory_order_release);
}

std::uint64_t MainQueue::postAt(Clock::time_point deadline, Task task) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = nextDelayedId_++;
    delayed_.emplace(std::make_pair(deadline, id), std::move(task));
    delayedIndex_.emplace(id, deadline);
    if (!timer_) {
        timer_ = g_source_new(&atReadyTimeFuncs, sizeof(GSource));
        g_source_set_priority(timer_, G_PRIORITY_DEFAULT);
        g_source_set_callback(timer_, &MainQueue::runDue, this, nullptr);
        g_source_set_ready_time(timer_, -1);
        g_source_attach(timer_, context_);
    }
    armTimerLocked();
    return id;
}

bool MainQueue::cancel(std::uint64_t id) {
    Task dropped;  // released outside the lock
    std::lock_guard lock(mutex_);
    auto it = delayedIndex_.find(id);
    if (it == delayedIndex_.end()) return false;
    auto node = delayed_.extract(std::make_pair(it->second, id));
    dropped = std::move(node.mapped());
    delayedIndex_.erase(it);
    armTimerLocked();
    return true;
}

void MainQueue::armTimerLocked() {
    if (!timer_) return;
    // A deadline cancelled or run: the waiting tasks may have been counting
    // on it.
    if (tasksWait_.load(std::memory_order_relaxed) && earliestDeadlineLocked() > waitingBy_)
        wakeLocked();
    if (delayed_.empty()) {
        g_source_set_ready_time(timer_, -1);
        return;
    }
    // GLib's ready time counts microseconds of g_get_monotonic_time(); the
    // deadline is carried over as a distance from now, rounded up, plus one
    // microsecond for the two clocks' different truncation, so that the
    // source is never ready before the deadline.
    const auto wait =
        std::chrono::ceil<std::chrono::microseconds>(delayed_.begin()->first.first - Clock::now());
    g_source_set_ready_time(timer_, g_get_monotonic_time() + std::max<gint64>(0, wait.count()) + 1);
}

MainQueue::Clock::time_point MainQueue::earliestDeadlineLocked() const {
    return delayed_.empty() ? Clock::time_point::max() : delayed_.begin()->first.first;
}

MainQueue::Clock::time_point MainQueue::now() const {
    const Clock::time_point now = Clock::now();
    if (waitingQueue != this) return now;
    return std::min(now, waitedDeadline - std::chrono::microseconds(1));
}

gboolean MainQueue::runDue(gpointer data) {
    auto* self = static_cast<MainQueue*>(data);
    // What was posted comes first: a task that waited for this deadline
    // was posted before it was due.
    if (self->tasksWait_.load(std::memory_order_acquire)) self->runWaiting();
    std::unique_lock lock(self->mutex_);
    for (;;) {
        if (self->delayed_.empty() || self->delayed_.begin()->first.first > Clock::now()) break;
        auto node = self->delayed_.extract(self->delayed_.begin());
        self->delayedIndex_.erase(node.key().second);
        lock.unlock();
        node.mapped()();
        node.mapped() = nullptr;  // release captures outside the lock
        lock.lock();
    }
    self->armTimerLocked();
    return G_SOURCE_CONTINUE;
}

bool MainQueue::isCurrent() const {
    return g_main_context_is_owner(context_);
}

gboolean MainQueue::drain(gpointer data) {
    static_cast<MainQueue*>(data)->runPosted();
    return G_SOURCE_REMOVE;
}

void MainQueue::runWaiting() {
    Clock::time_point waitedFor = Clock::time_point::max();
    {
        std::lock_guard lock(mutex_);
        // Woken at or after the deadline they waited for, they run as if
        // just before it; with an idle source pending, some did not wait.
        // (All of them posted before it: none runs earlier than its post.)
        const Clock::time_point deadline = earliestDeadlineLocked();
        if (!pending_ && deadline <= Clock::now() && lastWaitPosted_ < deadline)
            waitedFor = deadline;
    }
    runPosted(waitedFor);
}

void MainQueue::runPosted(Clock::time_point waitedFor) {
    std::deque<Task> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(tasks_);
        if (pending_) {
            g_source_destroy(pending_);
            g_source_unref(pending_);
            pending_ = nullptr;
        }
        waitingBy_ = Clock::time_point::max();
        tasksWait_.store(false, std::memory_order_relaxed);
    }
    const bool waited = waitedFor != Clock::time_point::max();
    if (waited) {
        waitingQueue = this;
        waitedDeadline = waitedFor;
    }
    // Tasks posted while this batch runs go to a new idle source and run
    // after it, so the order stays FIFO.
    for (auto& task : batch) {
        task();
        task = nullptr;
    }
    if (waited) waitingQueue = nullptr;
}

}  // namespace varnelo::platform
