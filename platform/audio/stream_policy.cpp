// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/audio/stream_policy.h"

#include <algorithm>

namespace varnelo::platform {

using Action = StreamPolicy::Action;

void StreamPolicy::opening() {
    state_ = State::opening;
    clickWaits_ = false;
    deep_ = false;
}

Action StreamPolicy::opened(Clock::time_point now) {
    state_ = State::playing;
    clickWaits_ = false;
    deep_ = false;
    lastHeard_ = now;
    return Action::none;
}

Action StreamPolicy::soundQueued(bool click, Clock::time_point now) {
    switch (state_) {
        case State::closed:
        case State::opening:
            // A click is worth only its moment: one that no stream can play
            // now is over, rather than heard whenever a stream comes back.
            return click ? Action::dropClick : Action::none;
        case State::resting:
            lastHeard_ = now;
            // Plain assignment loses no click: every way into playing, the only state that leads
            // here, leaves clickWaits_ false.
            clickWaits_ = click;
            state_ = State::waking;
            // deep_ stays set through waking; uncorked() clears it.
            return deep_ ? Action::wakeDeeply : Action::uncork;
        case State::waking:
            lastHeard_ = now;
            clickWaits_ = clickWaits_ || click;
            return Action::none;
        case State::playing:
            // A note is written when the server next asks; it must not find
            // the stream corked by then.
            lastHeard_ = std::max(lastHeard_, now);
            return click ? Action::writeClick : Action::none;
    }
    return Action::none;
}

Action StreamPolicy::uncorked(Clock::time_point now) {
    // An answer that comes late or twice changes nothing. Several clicks queued while waking share
    // one writeClick.
    if (state_ != State::waking) return Action::none;
    state_ = State::playing;
    deep_ = false;
    lastHeard_ = std::max(lastHeard_, now);
    if (!clickWaits_) return Action::none;
    clickWaits_ = false;
    return Action::writeClick;
}

void StreamPolicy::heard(Clock::time_point now) {
    lastHeard_ = std::max(lastHeard_, now);
}

Action StreamPolicy::lost(Clock::time_point now) {
    state_ = State::closed;
    clickWaits_ = false;
    deep_ = false;
    // The caller is told to reopen at once; should it not call opening(), due() asks again after
    // retryAfter.
    retryAt_ = now + timings_.retryAfter;
    return Action::reopen;
}

void StreamPolicy::openFailed(Clock::time_point now) {
    state_ = State::closed;
    clickWaits_ = false;
    deep_ = false;
    retryAt_ = now + timings_.retryAfter;
}

Action StreamPolicy::due(Clock::time_point now) {
    switch (state_) {
        case State::closed:
            if (now < retryAt_) return Action::none;
            // Tried again this often until an opening is reported.
            retryAt_ = now + timings_.retryAfter;
            return Action::reopen;
        case State::playing:
            // With the default timings, a stream last heard at 10.0 s rests from 12.1 s: 100 ms
            // queued, then 2 s.
            if (now < restAt()) return Action::none;
            state_ = State::resting;
            restedAt_ = now;
            return Action::cork;
        case State::resting:
            if (deep_ || now < deepRestAt()) return Action::none;
            // Set so that deepen is returned once per rest.
            deep_ = true;
            return Action::deepen;
        case State::opening:
        case State::waking:
            return Action::none;
    }
    return Action::none;
}

StreamPolicy::Clock::time_point StreamPolicy::nextDue() const {
    switch (state_) {
        case State::closed:
            return retryAt_;
        case State::playing:
            return restAt();
        case State::resting:
            // Once deep, only a sound or a loss ends the rest, so no timer is needed.
            return deep_ ? Clock::time_point::max() : deepRestAt();
        case State::opening:
        case State::waking:
            break;
    }
    return Clock::time_point::max();
}

}  // namespace varnelo::platform
