// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A scheduler whose time moves only when the test says so. Each tick that
// falls due is posted to its repetition's executor, as the real scheduler
// posts it, so a tick of the main thread runs when the test runs the main
// thread and a tick of a serial queue runs on that queue's thread.
// Nothing is timed: advance(duration) jumps.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/core/scheduler.h"

namespace varnelo::test {

class ManualScheduler final : public platform::Scheduler {
  public:
    // The manual clock; it starts at an arbitrary point and only advance()
    // moves it.
    Clock::time_point now() const {
        std::lock_guard lock(state_->mutex);
        return state_->now;
    }

    // Moves the clock on by `span`, stopping at each grid point on the way
    // in time order (repetitions due at the same point in the order they
    // were made) and posting that tick to its executor. Ticks of a
    // repetition paused or cancelled by then are not posted; a tick posted
    // and not yet run when its repetition pauses or is cancelled does
    // nothing when it runs.
    // Thread: the test's.
    void advance(Clock::duration span) {
        std::unique_lock lock(state_->mutex);
        const Clock::time_point end = state_->now + span;
        for (;;) {
            std::shared_ptr<Entry> due;
            for (const auto& entry : state_->entries) {
                if (entry->cancelled.load() || entry->paused || entry->next > end) continue;
                if (!due || entry->next < due->next) due = entry;
            }
            if (!due) break;
            state_->now = due->next;
            due->next += due->period;
            post(due, due->generation);
        }
        state_->now = end;
    }

    // How many repetitions are live (made, not cancelled).
    // Thread: the test's.
    std::size_t liveRepetitions() const {
        std::lock_guard lock(state_->mutex);
        return static_cast<std::size_t>(
            std::count_if(state_->entries.begin(), state_->entries.end(),
                          [](const auto& entry) { return !entry->cancelled.load(); }));
    }

    std::unique_ptr<platform::Repetition> repeat(platform::TimedExecutor& executor,
                                                 Clock::duration period, FirstTick first,
                                                 Callback callback) override {
        auto entry = std::make_shared<Entry>(executor, period, std::move(callback));
        std::lock_guard lock(state_->mutex);
        entry->first = state_->now;
        if (first == FirstTick::onTheClock) {
            // The first multiple of the period on the clock after now.
            const auto passed = state_->now.time_since_epoch() / period;
            entry->first = Clock::time_point{} + passed * period;
        }
        entry->next = entry->first + period;
        if (first == FirstTick::now) post(entry, entry->generation);
        state_->entries.push_back(entry);
        return std::make_unique<Handle>(state_, entry);
    }

  private:
    struct Entry {
        Entry(platform::TimedExecutor& e, Clock::duration p, Callback c)
            : executor(e), period(p), callback(std::move(c)) {}
        platform::TimedExecutor& executor;
        const Clock::duration period;
        const Callback callback;
        Clock::time_point first;
        // Under State::mutex.
        Clock::time_point next;
        bool paused = false;
        std::uint64_t generation = 0;  // a pause makes posted ticks stale
        std::atomic<bool> cancelled{false};
    };

    struct State {
        mutable std::mutex mutex;
        Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
        std::vector<std::shared_ptr<Entry>> entries;
    };

    class Handle final : public platform::Repetition {
      public:
        Handle(std::shared_ptr<State> state, std::shared_ptr<Entry> entry)
            : state_(std::move(state)), entry_(std::move(entry)) {}
        ~Handle() override { cancel(); }

        void cancel() override {
            if (entry_->cancelled.exchange(true)) return;
            std::lock_guard lock(state_->mutex);
            std::erase(state_->entries, entry_);
        }
        void pause() override {
            std::lock_guard lock(state_->mutex);
            if (entry_->paused) return;
            entry_->paused = true;
            ++entry_->generation;
        }
        void resume() override {
            std::lock_guard lock(state_->mutex);
            if (!entry_->paused) return;
            entry_->paused = false;
            // The first grid point strictly after now, as the real timer.
            const auto passed = (state_->now - entry_->first) / entry_->period;
            entry_->next = entry_->first + (passed + 1) * entry_->period;
        }
        bool paused() const override {
            std::lock_guard lock(state_->mutex);
            return entry_->paused;
        }

      private:
        std::shared_ptr<State> state_;
        std::shared_ptr<Entry> entry_;
    };

    // Holds State::mutex. The posted tick holds its repetition weakly: the
    // handle owns it, and what the callback holds goes with the handle.
    void post(const std::shared_ptr<Entry>& entry, std::uint64_t generation) {
        entry->executor.post([state = state_, weak = std::weak_ptr<Entry>(entry), generation] {
            const auto live = weak.lock();
            if (!live || live->cancelled.load()) return;
            {
                std::lock_guard lock(state->mutex);
                if (live->generation != generation) return;
            }
            live->callback();
        });
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace varnelo::test
