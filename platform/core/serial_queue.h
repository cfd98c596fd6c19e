// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A serial queue: one thread of its own that runs posted tasks one at a time
// in FIFO order, and delayed tasks at their deadlines. Command queues of the
// script host and the metronome queue are serial queues.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/core/executor.h"

namespace varnelo::platform {

class SerialQueue final : public TimedExecutor {
  public:
    // Starts the queue's thread. `label` names the thread (at most 15
    // characters are kept by the kernel).
    explicit SerialQueue(std::string label);

    // Runs every task already posted (not the delayed ones that are not yet
    // due), then ends the thread. Must not be called on the queue itself.
    ~SerialQueue() override;

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Thread: any.
    void post(Task task) override;

    // Runs `task` on the queue once `deadline` has passed; tasks with equal
    // deadlines run in posting order. Returns an id for cancel().
    // Thread: any.
    std::uint64_t postAt(Clock::time_point deadline, Task task) override;

    // Drops a delayed task that has not started. A task already running
    // runs to its end. Returns whether the task was dropped.
    // Thread: any.
    bool cancel(std::uint64_t id) override;

    bool isCurrent() const override;

    const std::string& label() const { return label_; }

  private:
    void run();

    std::string label_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> ready_;
    // Keyed by (deadline, sequence) so equal deadlines keep posting order.
    std::map<std::pair<Clock::time_point, std::uint64_t>, Task> delayed_;
    std::map<std::uint64_t, Clock::time_point> delayedIndex_;
    std::uint64_t nextId_ = 1;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace varnelo::platform
