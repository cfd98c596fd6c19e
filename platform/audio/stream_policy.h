// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// When a stream of the sound server plays, rests and wakes, decided from
// what happened and when, and nothing else: a pure function of (state,
// event, time) that a thin controller runs (PulseAudioOutput, on the sound
// library's thread) and tests run with times of their own.
//
// A stream rests corked while it has had nothing audible to play for a
// while: a corked stream costs neither us nor the server anything and keeps
// its place in the user's mixer. A sound for a resting stream uncorks it;
// a click waits for the server to say the stream plays again before it is
// written at the stream's read index. Written into a corked stream, or one
// that has run dry, a click would need the server to take back what its
// sink has already mixed, and the head of the click can go with what
// cannot be taken back.
//
// A stream whose sounds must be heard at once (the clicks') keeps its short
// latency through a short rest, so that the first click after a pause is
// as prompt as any; but a corked stream's latency still sets its sink's on
// PulseAudio, making the sink wake far more often for whatever else plays
// (the music, or the user's own). After a longer rest it lets go of that
// latency (a deep rest), and takes it back before it plays again; the first
// click after a deep rest then waits for what the sink had mixed ahead.

#include <chrono>
#include <cstdint>

namespace varnelo::platform {

class StreamPolicy {
  public:
    using Clock = std::chrono::steady_clock;

    enum class State : std::uint8_t {
        closed,   // no stream: never opened, or lost with its server
        opening,  // asked for, the server's answer not yet come
        resting,  // open and corked (deeply, once deepResting())
        waking,   // uncorked, the server's word that it plays not yet come
        playing,  // open, uncorked, played
    };

    // What the controller does next.
    enum class Action : std::uint8_t {
        none,
        uncork,
        cork,
        deepen,      // ask for a long latency: the stream rests deeply
        wakeDeeply,  // ask for the short latency again, then uncork
        writeClick,  // the queued click, at the read index, now
        dropClick,   // no stream can play the queued click: it is over unheard
        reopen,      // make the stream (and its connection) anew
    };

    struct Timings {
        // Nothing audible for this long (after what the stream had queued
        // has played out), and the stream rests.
        Clock::duration restAfter = std::chrono::seconds(2);
        // How long what a stream has queued takes to play out.
        Clock::duration queued = std::chrono::milliseconds(100);
        // How soon a lost stream is tried again, and again after that.
        Clock::duration retryAfter = std::chrono::milliseconds(500);
        // Corked this long, and the stream rests deeply; zero: never.
        Clock::duration deepRestAfter = Clock::duration::zero();
    };

    explicit StreamPolicy(Timings timings) : timings_(timings) {}

    State state() const { return state_; }
    // Whether a click waits for the stream to play again.
    bool clickWaits() const { return clickWaits_; }
    // Whether the stream rests deeply (or wakes from a deep rest).
    bool deepResting() const { return deep_; }

    // The stream is being opened: nothing is due until the server answers.
    void opening();
    // The stream was opened (again), playing: it rests once its rest is due.
    Action opened(Clock::time_point now);
    // A click (`click`) or a note was queued in the source.
    Action soundQueued(bool click, Clock::time_point now);
    // The server has taken the uncorking: the stream plays.
    Action uncorked(Clock::time_point now);
    // Something audible was just written to the stream.
    void heard(Clock::time_point now);
    // The stream is gone with its server.
    Action lost(Clock::time_point now);
    // Opening the stream failed; it is tried again later.
    void openFailed(Clock::time_point now);
    // Time has passed: what is due now.
    Action due(Clock::time_point now);
    // When due() next has something to do (Clock::time_point::max():
    // nothing until the next event).
    Clock::time_point nextDue() const;

  private:
    Clock::time_point restAt() const { return lastHeard_ + timings_.queued + timings_.restAfter; }
    Clock::time_point deepRestAt() const {
        return timings_.deepRestAfter == Clock::duration::zero()
                   ? Clock::time_point::max()
                   : restedAt_ + timings_.deepRestAfter;
    }

    Timings timings_;
    State state_ = State::closed;
    bool clickWaits_ = false;
    bool deep_ = false;
    Clock::time_point restedAt_{};
    Clock::time_point lastHeard_{};
    Clock::time_point retryAt_{};
};

}  // namespace varnelo::platform
