#pragma once
// Posting work to the main thread: the GLib main loop on the default main
// context. Tasks run in posting order.

#include <glib.h>

#include <deque>
#include <mutex>

#include "platform/core/executor.h"

namespace varnelo::platform {

class MainQueue final : public Executor {
public:
    // Serves `context` (the default main context when null). The thread that
    // runs the context's loop is the main thread for this queue.
    explicit MainQueue(GMainContext* context = nullptr);
    ~MainQueue() override;

    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    // Thread: any. Never runs `task` inline.
    void post(Task task) override;
    bool isCurrent() const override;

    GMainContext* context() const { return context_; }

    // The process-wide queue of the default main context.
    static MainQueue& shared();

private:
    static gboolean drain(gpointer self);

    GMainContext* context_;
    std::mutex mutex_;
    std::deque<Task> tasks_;
    GSource* pending_ = nullptr;  // the idle source that will drain, if any
};

}  // namespace varnelo::platform
