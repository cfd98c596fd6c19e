// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/core/serial_queue.h"

#include <pthread.h>

#include <cassert>
#include <utility>

namespace varnelo::platform {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    // Started in the body, once every member that run() uses is constructed.
    thread_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
    assert(!isCurrent() && "a serial queue cannot destroy itself");
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void SerialQueue::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(task));
    }
    wake_.notify_one();
}

std::uint64_t SerialQueue::postAt(Clock::time_point deadline, Task task) {
    std::uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        delayed_.emplace(std::make_pair(deadline, id), std::move(task));
        delayedIndex_.emplace(id, deadline);
    }
    // The new deadline may be earlier than the one run() is sleeping towards, so it must recompute
    // its wait.
    wake_.notify_one();
    return id;
}

bool SerialQueue::cancel(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = delayedIndex_.find(id);
    // Also the answer once run() has moved the task to ready_, since that erases its index entry.
    if (it == delayedIndex_.end()) return false;
    delayed_.erase(std::make_pair(it->second, id));
    delayedIndex_.erase(it);
    return true;
}

bool SerialQueue::isCurrent() const {
    return std::this_thread::get_id() == thread_.get_id();
}

void SerialQueue::run() {
    // pthread_setname_np rejects names over 15 characters instead of shortening them.
    std::string name = label_.substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());

    std::unique_lock lock(mutex_);
    for (;;) {
        // Move due delayed tasks behind the ready ones, in deadline order.
        auto now = Clock::now();
        while (!delayed_.empty() && delayed_.begin()->first.first <= now) {
            auto node = delayed_.extract(delayed_.begin());
            delayedIndex_.erase(node.key().second);
            ready_.push_back(std::move(node.mapped()));
        }
        if (!ready_.empty()) {
            Task task = std::move(ready_.front());
            ready_.pop_front();
            lock.unlock();
            task();
            task = nullptr;  // release captures outside the lock
            lock.lock();
            continue;
        }
        // Reached only with ready_ empty, so tasks posted by the last tasks still run before the
        // thread ends.
        if (stopping_) return;
        if (delayed_.empty()) {
            wake_.wait(lock);
        } else {
            // A copy: wait_until reads the deadline again after waking, and
            // by then cancel() may have freed the entry it came from.
            const Clock::time_point deadline = delayed_.begin()->first.first;
            wake_.wait_until(lock, deadline);
        }
    }
}

}  // namespace varnelo::platform
