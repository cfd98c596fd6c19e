#pragma once
// Posting work to the main thread: the GLib main loop on the default main
// context. Tasks run in posting order; delayed tasks run at their deadlines
// (GLib sources with an absolute ready time on the monotonic clock, which is
// the clock of std::chrono::steady_clock too).

#include <glib.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "platform/core/executor.h"

namespace varnelo::platform {

class MainQueue final : public TimedExecutor {
public:
    // Serves `context` (the default main context when null). The thread that
    // runs the context's loop is the main thread for this queue.
    explicit MainQueue(GMainContext* context = nullptr);
    ~MainQueue() override;

    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    // Thread: any. Never runs `task` inline.
    void post(Task task) override;
    // Thread: any. The deadline is met to the main loop's millisecond.
    std::uint64_t postAt(Clock::time_point deadline, Task task) override;
    bool cancel(std::uint64_t id) override;
    bool isCurrent() const override;

    GMainContext* context() const { return context_; }

    // The process-wide queue of the default main context.
    static MainQueue& shared();

private:
    struct Delayed;
    static gboolean drain(gpointer self);
    static gboolean runDelayed(gpointer delayed);

    GMainContext* context_;
    std::mutex mutex_;
    std::deque<Task> tasks_;
    GSource* pending_ = nullptr;  // the idle source that will drain, if any
    std::map<std::uint64_t, GSource*> delayed_;  // attached, not yet run; one reference each
    std::uint64_t nextDelayedId_ = 1;
};

}  // namespace varnelo::platform
