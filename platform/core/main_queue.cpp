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

}  // namespace

MainQueue::MainQueue(GMainContext* context)
    : context_(g_main_context_ref(context ? context : g_main_context_default())) {}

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
    if (!pending_) {
        // One idle source drains the whole FIFO, which keeps posting order
        // exact; GLib gives no order between separate idle sources.
        pending_ = g_idle_source_new();
        g_source_set_priority(pending_, G_PRIORITY_DEFAULT);
        g_source_set_callback(pending_, &MainQueue::drain, this, nullptr);
        g_source_attach(pending_, context_);
    }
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

gboolean MainQueue::runDue(gpointer data) {
    auto* self = static_cast<MainQueue*>(data);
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
    auto* self = static_cast<MainQueue*>(data);
    std::deque<Task> batch;
    {
        std::lock_guard lock(self->mutex_);
        batch.swap(self->tasks_);
        g_source_unref(self->pending_);
        self->pending_ = nullptr;
    }
    // Tasks posted while this batch runs go to a new idle source and run
    // after it, so the order stays FIFO.
    for (auto& task : batch) {
        task();
        task = nullptr;
    }
    return G_SOURCE_REMOVE;
}

}  // namespace varnelo::platform
