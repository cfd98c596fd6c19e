#include "platform/core/main_queue.h"

#include <utility>

namespace varnelo::platform {

MainQueue::MainQueue(GMainContext* context)
    : context_(g_main_context_ref(context ? context : g_main_context_default())) {}

MainQueue::~MainQueue() {
    std::lock_guard lock(mutex_);
    if (pending_) {
        g_source_destroy(pending_);
        g_source_unref(pending_);
        pending_ = nullptr;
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
