// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The offline render's time: a clock of frames that moves only when the
// render says so. The engine's queues become queues the render drains by
// hand, and its repetitions (the decay timer, the metronome) tick when the
// render runs them at their frames, so the engine runs its own start, stop
// and timers exactly as in the program, only faster than real time.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "platform/core/executor.h"
#include "platform/core/scheduler.h"
#include "synth/units.h"

namespace varnelo::tools {

inline constexpr std::uint64_t kNever = UINT64_MAX;

// A queue whose tasks run when the render drains it, in posting order.
class FrameQueue final : public platform::TimedExecutor {
  public:
    void post(Task task) override { tasks_.push_back(std::move(task)); }

    // Deadlines are the frame scheduler's: a task posted for later runs at
    // the next drain.
    std::uint64_t postAt(Clock::time_point /*deadline*/, Task task) override {
        post(std::move(task));
        return ++lastId_;
    }
    bool cancel(std::uint64_t /*id*/) override { return false; }

    bool isCurrent() const override { return draining_; }

    // Runs every task posted, those they post included.
    // Thread: the render's.
    void drain() {
        draining_ = true;
        while (!tasks_.empty()) {
            Task task = std::move(tasks_.front());
            tasks_.pop_front();
            task();
        }
        draining_ = false;
    }

  private:
    std::deque<Task> tasks_;
    std::uint64_t lastId_ = 0;
    bool draining_ = false;
};

// Repetitions on the frame clock, on the absolute grid of the frame they
// were made at, as the program's scheduler keeps them on its clock.
class FrameScheduler final : public platform::Scheduler {
  public:
    // The clock. Thread: the render's.
    void setNow(std::uint64_t frame) { now_ = frame; }

    // The frame of the next tick on `executor`, or kNever.
    // Thread: the render's.
    std::uint64_t nextTick(const platform::TimedExecutor& executor) const {
        std::uint64_t next = kNever;
        for (const auto& entry : entries_) {
            if (&entry->executor == &executor && !entry->paused) next = std::min(next, entry->next);
        }
        return next;
    }

    // Runs the tick due first on `executor` and moves it one period on.
    // Thread: the render's.
    void runTick(const platform::TimedExecutor& executor) {
        std::shared_ptr<Entry> due;
        for (const auto& entry : entries_) {
            if (&entry->executor != &executor || entry->paused) continue;
            if (!due || entry->next < due->next) due = entry;
        }
        if (!due) return;
        due->next += due->period;
        due->callback();
    }

    std::unique_ptr<platform::Repetition> repeat(platform::TimedExecutor& executor,
                                                 Clock::duration period, FirstTick first,
                                                 Callback callback) override {
        const auto frames = static_cast<std::uint64_t>(
            std::llround(std::chrono::duration<double>(period).count() * synth::kSampleRate));
        auto entry = std::make_shared<Entry>(executor, std::max<std::uint64_t>(frames, 1),
                                             std::move(callback));
        entry->first = now_;
        entry->next = first == FirstTick::now ? now_ : now_ + entry->period;
        entries_.push_back(entry);
        return std::make_unique<Handle>(*this, entry);
    }

  private:
    struct Entry {
        Entry(platform::TimedExecutor& e, std::uint64_t p, Callback c)
            : executor(e), period(p), callback(std::move(c)) {}
        platform::TimedExecutor& executor;
        const std::uint64_t period;  // frames
        const Callback callback;
        std::uint64_t first = 0;
        std::uint64_t next = 0;
        bool paused = false;
    };

    class Handle final : public platform::Repetition {
      public:
        Handle(FrameScheduler& scheduler, std::shared_ptr<Entry> entry)
            : scheduler_(scheduler), entry_(std::move(entry)) {}
        ~Handle() override { cancel(); }
        void cancel() override { std::erase(scheduler_.entries_, entry_); }
        void pause() override { entry_->paused = true; }
        void resume() override {
            if (!entry_->paused) return;
            entry_->paused = false;
            // The first grid point strictly after now.
            const std::uint64_t passed = (scheduler_.now_ - entry_->first) / entry_->period;
            entry_->next = entry_->first + (passed + 1) * entry_->period;
        }
        bool paused() const override { return entry_->paused; }

      private:
        FrameScheduler& scheduler_;
        std::shared_ptr<Entry> entry_;
    };

    std::uint64_t now_ = 0;
    std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace varnelo::tools
