// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/core/repeating_timer.h"

#include <utility>

namespace varnelo::platform {

struct RepeatingTimer::State {
    State(TimedExecutor& q, Clock::duration i, Handler h)
        : queue(q), interval(i), handler(std::move(h)) {}

    TimedExecutor& queue;
    const Clock::duration interval;
    const Handler handler;
    Clock::time_point first;  // written before the first tick is posted
    // Set by cancel(); checked by every tick before it runs the handler and
    // after it has posted the next one.
    std::atomic<bool> cancelled{false};
    // The queue's id of the posted next tick; 0 while none is posted by id.
    std::atomic<std::uint64_t> pending{0};
    // The queue's own thread only. A pause moves to a new generation, so a
    // tick already taken off the queue's timer list (too late to cancel)
    // sees it is stale and does nothing.
    bool paused = false;
    bool inTick = false;
    std::uint64_t generation = 0;
};

RepeatingTimer::RepeatingTimer(TimedExecutor& queue, Clock::duration interval, Handler handler,
                               FirstTick first)
    : state_(std::make_shared<State>(queue, interval, std::move(handler))) {
    const Clock::time_point now = queue.now();
    state_->first = first == FirstTick::onTheClock
                        ? nextDeadline(Clock::time_point{}, interval, now) - interval
                        : now;
    if (first == FirstTick::now) {
        queue.post([state = state_] { tick(state, 0); });
    } else {
        state_->pending.store(
            queue.postAt(state_->first + interval, [state = state_] { tick(state, 0); }));
    }
}

RepeatingTimer::~RepeatingTimer() {
    cancel();
}

void RepeatingTimer::cancel() {
    if (state_->cancelled.exchange(true)) return;
    // A tick that is posting its successor right now either sees the flag
    // or has already stored the id we read here (both sides are seq_cst).
    if (const std::uint64_t id = state_->pending.load()) state_->queue.cancel(id);
}

void RepeatingTimer::pause() {
    if (state_->paused) return;
    state_->paused = true;
    ++state_->generation;
    // Inside the handler the running tick simply posts no successor.
    if (state_->inTick) return;
    if (const std::uint64_t id = state_->pending.exchange(0)) state_->queue.cancel(id);
}

void RepeatingTimer::resume() {
    if (!state_->paused) return;
    state_->paused = false;
    // Inside the handler the running tick posts the successor itself.
    if (!state_->inTick) scheduleNext(state_);
}

bool RepeatingTimer::paused() const {
    return state_->paused;
}

RepeatingTimer::Clock::time_point RepeatingTimer::nextDeadline(Clock::time_point first,
                                                               Clock::duration interval,
                                                               Clock::time_point now) {
    const auto elapsed = now - first;
    const auto passed = elapsed < Clock::duration::zero() ? 0 : elapsed / interval;
    return first + (passed + 1) * interval;
}

void RepeatingTimer::tick(const std::shared_ptr<State>& state, std::uint64_t generation) {
    if (state->cancelled.load() || generation != state->generation) return;
    state->pending.store(0);  // this tick's id is spent
    state->inTick = true;
    state->handler();
    state->inTick = false;
    if (!state->paused) scheduleNext(state);
}

void RepeatingTimer::scheduleNext(const std::shared_ptr<State>& state) {
    if (state->cancelled.load()) return;
    const Clock::time_point next = nextDeadline(state->first, state->interval, state->queue.now());
    const std::uint64_t id = state->queue.postAt(
        next, [state, generation = state->generation] { tick(state, generation); });
    state->pending.store(id);
    if (state->cancelled.load()) state->queue.cancel(id);
}

}  // namespace varnelo::platform
