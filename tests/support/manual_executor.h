// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A timed executor whose clock moves only when the test says so, and whose
// tasks run on the test's own thread when the test asks: what a repeating
// timer or any other user of TimedExecutor sees of a queue, with nothing
// timed. Single-threaded: everything is called from the test's thread.

#include <cstdint>
#include <map>
#include <utility>

#include "platform/core/executor.h"

namespace varnelo::test {

class ManualExecutor final : public platform::TimedExecutor {
  public:
    Clock::time_point now() const override { return now_; }

    void post(Task task) override { postAt(now_, std::move(task)); }

    std::uint64_t postAt(Clock::time_point deadline, Task task) override {
        const std::uint64_t id = ++lastId_;
        // Ordered by deadline, then by posting: what a queue runs first.
        tasks_.emplace(std::make_pair(deadline, id), std::move(task));
        return id;
    }

    bool cancel(std::uint64_t id) override {
        for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
            if (it->first.second == id) {
                tasks_.erase(it);
                return true;
            }
        }
        return false;
    }

    // The test's thread is the queue's.
    bool isCurrent() const override { return true; }

    // Runs every task due now, those they post for now included.
    void runDue() { advance(Clock::duration::zero()); }

    // Moves the clock on by `span`, stopping at each task's deadline on the
    // way (never past it) and running it there, in deadline order.
    void advance(Clock::duration span) {
        const Clock::time_point end = now_ + span;
        while (!tasks_.empty() && tasks_.begin()->first.first <= end) {
            auto first = tasks_.begin();
            if (first->first.first > now_) now_ = first->first.first;
            Task task = std::move(first->second);
            tasks_.erase(first);
            task();
        }
        now_ = end;
    }

    // Tasks posted and not yet run.
    std::size_t pending() const { return tasks_.size(); }

  private:
    Clock::time_point now_{std::chrono::hours(1000)};
    std::uint64_t lastId_ = 0;
    std::map<std::pair<Clock::time_point, std::uint64_t>, Task> tasks_;
};

}  // namespace varnelo::test
