#include "platform/core/main_queue.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace varnelo::platform {

struct MainQueue::Delayed {
    MainQueue* queue;
    std::uint64_t id;
    Task task;
};

namespace {

// A source that is ready at its ready time alone (no descriptor, no
// prepare): GLib wakes its loop for the earliest one.
gboolean dispatchAtReadyTime(GSource*, GSourceFunc callback, gpointer data) {
    return callback(data);
}

GSourceFuncs atReadyTimeFuncs = {nullptr, nullptr, &dispatchAtReadyTime, nullptr, nullptr, nullptr};

}  // namespace

MainQueue::MainQueue(GMainContext* context)
    : context_(g_main_context_ref(context ? context : g_main_context_default())) {}

MainQueue::~MainQueue() {
    std::map<std::uint64_t, GSource*> delayed;
    {
        std::lock_guard lock(mutex_);
        if (pending_) {
            g_source_destroy(pending_);
            g_source_unref(pending_);
            pending_ = nullptr;
        }
        delayed.swap(delayed_);
    }
    for (auto& [id, source] : delayed) {
        g_source_destroy(source);
        g_source_unref(source);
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
    // GLib's ready time counts microseconds of g_get_monotonic_time(); the
    // deadline is carried over as a distance from now, rounded up so that a
    // task never runs before its deadline.
    const auto wait = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
    const gint64 readyTime = g_get_monotonic_time() + std::max<gint64>(0, wait.count());
    GSource* source = g_source_new(&atReadyTimeFuncs, sizeof(GSource));
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_ready_time(source, readyTime);
    std::lock_guard lock(mutex_);
    const std::uint64_t id = nextDelayedId_++;
    g_source_set_callback(source, &MainQueue::runDelayed, new Delayed{this, id, std::move(task)},
                          [](gpointer delayed) { delete static_cast<Delayed*>(delayed); });
    delayed_.emplace(id, source);  // keeps the reference g_source_new gave
    g_source_attach(source, context_);
    return id;
}

bool MainQueue::cancel(std::uint64_t id) {
    GSource* source = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto it = delayed_.find(id);
        if (it == delayed_.end()) return false;
        source = it->second;
        delayed_.erase(it);
    }
    g_source_destroy(source);
    g_source_unref(source);
    return true;
}

gboolean MainQueue::runDelayed(gpointer data) {
    auto* delayed = static_cast<Delayed*>(data);
    MainQueue* self = delayed->queue;
    {
        std::lock_guard lock(self->mutex_);
        auto it = self->delayed_.find(delayed->id);
        if (it == self->delayed_.end()) return G_SOURCE_REMOVE;  // cancelled meanwhile
        g_source_unref(it->second);  // GLib holds its own until the source is removed
        self->delayed_.erase(it);
    }
    delayed->task();
    return G_SOURCE_REMOVE;
}

bool MainQueue::isCurrent() const { return g_main_context_is_owner(context_); }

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
