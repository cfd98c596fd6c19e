#pragma once
// Something that runs posted tasks one at a time, in the order they were
// posted: the main thread's loop, a serial queue, or a test's manual queue.

#include <functional>

namespace varnelo::platform {

class Executor {
public:
    using Task = std::function<void()>;
    virtual ~Executor() = default;

    // Queues `task`; never runs it inline, even when called from the
    // executor's own thread.
    // Thread: any.
    virtual void post(Task task) = 0;

    // True when called from the thread that runs this executor's tasks.
    // Thread: any.
    virtual bool isCurrent() const = 0;
};

}  // namespace varnelo::platform
