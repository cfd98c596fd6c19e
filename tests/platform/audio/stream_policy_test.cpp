// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/audio/stream_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/audio/written_frames.h"

namespace varnelo::platform {
namespace {

using namespace std::chrono_literals;
using Action = StreamPolicy::Action;
using State = StreamPolicy::State;
using Clock = StreamPolicy::Clock;

// A playing stream rests after restAfter plus queued, so the tables expect a cork 2100 ms after
// the last sound. No deepRestAfter is set here, and with these timings a resting stream has
// nothing further due.
constexpr StreamPolicy::Timings kTimings{.restAfter = 2s, .queued = 100ms, .retryAfter = 500ms};
// The base for all times in these tests, an hour past the clock's epoch, so it differs from a
// default-constructed time point.
const Clock::time_point t0 = Clock::time_point(std::chrono::hours(1));

// One step of a stream's life: an event at a time after t0, and what the
// policy must answer.
struct Step {
    std::string event;  // opened, click, note, uncorked, heard, lost, failed, due
    Clock::duration at;
    Action action;
    State state;
};

// Plays the steps in order on one policy, so each step starts from the state the earlier ones
// left. The times are handed over as written and need not rise: some tables check a later due
// first and then report an earlier event.
void run(const std::vector<Step>& steps, const StreamPolicy::Timings& timings = kTimings) {
    StreamPolicy policy(timings);
    for (const Step& step : steps) {
        SCOPED_TRACE(
            step.event + " at " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(step.at).count()) +
            " ms");
        const Clock::time_point now = t0 + step.at;
        // Stays none for opening, heard and failed, whose calls return no action. An event name
        // that matches no branch calls nothing either, so a new event needs a branch of its own
        // below.
        Action action = Action::none;
        if (step.event == "opening") policy.opening();
        if (step.event == "opened") action = policy.opened(now);
        if (step.event == "click") action = policy.soundQueued(true, now);
        if (step.event == "note") action = policy.soundQueued(false, now);
        if (step.event == "uncorked") action = policy.uncorked(now);
        if (step.event == "heard") policy.heard(now);
        if (step.event == "lost") action = policy.lost(now);
        if (step.event == "failed") policy.openFailed(now);
        if (step.event == "due") action = policy.due(now);
        // Both enums are compared as integers, so a failure prints their numeric values.
        EXPECT_EQ(static_cast<int>(action), static_cast<int>(step.action));
        EXPECT_EQ(static_cast<int>(policy.state()), static_cast<int>(step.state));
    }
}

// Opened at 0, the stream may rest at 2100 ms, so 2099 is still too early. Sound heard at 1500
// moves that to 1500 + 2000 + 100 = 3600 ms. Once it rests, a further due answers none instead of
// corking again.
TEST(StreamPolicy, APlayingStreamRestsOnceNothingAudibleHasPlayedForTheRestTimeAndItsQueue) {
    run({
        {"opening", 0ms, Action::none, State::opening},
        {"due", 0ms, Action::none, State::opening},  // nothing is due while the server answers
        {"opened", 0ms, Action::none, State::playing},
        {"due", 2099ms, Action::none, State::playing},
        {"heard", 1500ms, Action::none, State::playing},
        {"due", 3599ms, Action::none, State::playing},
        {"due", 3600ms, Action::cork, State::resting},
        {"due", 9000ms, Action::none, State::resting},
    });
}

// While waking, the stream has no timeout: due at 9000 ms answers none, and only the uncorked
// event leads to playing. The click written at 3100 ms restarts the rest time, which gives the
// cork at 5200 ms.
TEST(StreamPolicy, AClickWakesARestingStreamAndIsWrittenOnlyOnceTheServerHasUncorkedIt) {
    run({
        {"opened", 0ms, Action::none, State::playing},
        {"due", 2100ms, Action::cork, State::resting},
        {"click", 3000ms, Action::uncork, State::waking},
        {"click", 3001ms, Action::none, State::waking},  // one write serves both
        {"due", 9000ms, Action::none, State::waking},
        {"uncorked", 3002ms, Action::writeClick, State::playing},
        // Playing: each click at once.
        {"click", 3100ms, Action::writeClick, State::playing},
        {"due", 5199ms, Action::none, State::playing},
        {"due", 5200ms, Action::cork, State::resting},
    });
}

// Each deep rest is counted from the cork, not from the last sound: corked at 7101 ms, the stream
// deepens at 17101 ms. The first pause lasts only from 2100 to 5000 ms, so a plain uncork ends it,
// while a click after deepening must answer wakeDeeply.
TEST(StreamPolicy, AfterALongRestTheStreamLetsGoOfItsLatencyAndTakesItBackBeforeItPlays) {
    StreamPolicy::Timings timings = kTimings;
    timings.deepRestAfter = 10s;
    run(
        {
            {"opened", 0ms, Action::none, State::playing},
            {"due", 2100ms, Action::cork, State::resting},
            // A pause shorter than a deep rest: the latency was kept.
            {"click", 5000ms, Action::uncork, State::waking},
            {"uncorked", 5001ms, Action::writeClick, State::playing},
            {"due", 7101ms, Action::cork, State::resting},
            {"due", 17100ms, Action::none, State::resting},
            {"due", 17101ms, Action::deepen, State::resting},
            {"due", 60000ms, Action::none, State::resting},  // once
            {"click", 60000ms, Action::wakeDeeply, State::waking},
            {"uncorked", 60002ms, Action::writeClick, State::playing},
            // Rested deeply no more: the next rest starts shallow again.
            {"due", 62102ms, Action::cork, State::resting},
            {"note", 63000ms, Action::uncork, State::waking},
            {"uncorked", 63001ms, Action::none, State::playing},
            {"due", 65101ms, Action::cork, State::resting},
            {"due", 75101ms, Action::deepen, State::resting},
            // Lost while resting deeply: a new stream starts with the short
            // latency and a shallow rest.
            {"lost", 76000ms, Action::reopen, State::closed},
            {"opened", 76500ms, Action::none, State::playing},
            {"due", 78600ms, Action::cork, State::resting},
            {"click", 79000ms, Action::uncork, State::waking},
        },
        timings);
}

// Unlike a click, a note gets no write action when the stream is uncorked or already playing. It
// still counts as sound: the note at 5000 ms moves the cork to 7100 ms, where the uncorking at
// 3001 ms alone would have allowed it at 5101.
TEST(StreamPolicy, ANoteWakesARestingStreamAndIsAppendedAsTheServerAsks) {
    run({
        {"opened", 0ms, Action::none, State::playing},
        {"due", 2100ms, Action::cork, State::resting},
        {"note", 3000ms, Action::uncork, State::waking},
        {"uncorked", 3001ms, Action::none, State::playing},
        // A note queued while playing keeps the stream from resting until
        // it has been written.
        {"note", 5000ms, Action::none, State::playing},
        {"due", 5099ms, Action::none, State::playing},
        {"due", 7100ms, Action::cork, State::resting},
    });
}

// Losing the stream asks for a reopening at once and sets the next try 500 ms later, so due
// repeats the request at 1500 ms. That answer leaves the state closed; the opening event is what
// moves it on. A failure at 1600 ms counts the 500 ms afresh, to 2100 ms.
TEST(StreamPolicy, ALostStreamDropsClicksAndIsTriedAgainUntilItOpens) {
    run({
        {"opened", 0ms, Action::none, State::playing},
        {"lost", 1000ms, Action::reopen, State::closed},
        // A click that no stream can play is over unheard; a note waits.
        {"click", 1100ms, Action::dropClick, State::closed},
        {"note", 1100ms, Action::none, State::closed},
        {"due", 1499ms, Action::none, State::closed},
        {"due", 1500ms, Action::reopen, State::closed},
        {"opening", 1500ms, Action::none, State::opening},
        {"click", 1600ms, Action::dropClick, State::opening},
        {"failed", 1600ms, Action::none, State::closed},
        {"due", 2100ms, Action::reopen, State::closed},
        {"opened", 2200ms, Action::none, State::playing},
        {"click", 2300ms, Action::writeClick, State::playing},
    });
}

// Losing the stream while it wakes must clear the waiting click. Otherwise the uncorked event that
// arrives after the new stream has opened would still answer writeClick.
TEST(StreamPolicy, AClickThatWaitedForALostStreamIsNotWrittenWhenAnotherOpens) {
    StreamPolicy policy(kTimings);
    policy.opened(t0);
    EXPECT_EQ(policy.due(t0 + 3s), Action::cork);
    EXPECT_EQ(policy.soundQueued(true, t0 + 4s), Action::uncork);
    EXPECT_TRUE(policy.clickWaits());
    EXPECT_EQ(policy.lost(t0 + 4s), Action::reopen);
    EXPECT_FALSE(policy.clickWaits());
    EXPECT_EQ(policy.opened(t0 + 5s), Action::none);
    EXPECT_EQ(policy.uncorked(t0 + 5s), Action::none) << "an uncorking of the old stream";
}

// The caller can sleep until nextDue, so it has to match the moment due acts. A time of max means
// that no timer is needed and only an event can change the state.
TEST(StreamPolicy, TheNextDueTimeIsWhenDueHasSomethingToDo) {
    StreamPolicy policy(kTimings);
    policy.opened(t0);
    EXPECT_EQ(policy.nextDue(), t0 + 2100ms);
    policy.heard(t0 + 1s);
    EXPECT_EQ(policy.nextDue(), t0 + 3100ms);
    // Corks the stream; the state changes inside due, so the next due time is new although the
    // answer is not used.
    policy.due(t0 + 3100ms);
    EXPECT_EQ(policy.nextDue(), Clock::time_point::max()) << "resting waits for a sound";
    policy.lost(t0 + 4s);
    EXPECT_EQ(policy.nextDue(), t0 + 4500ms);

    StreamPolicy::Timings deepening = kTimings;
    deepening.deepRestAfter = 10s;
    StreamPolicy clicks(deepening);
    clicks.opened(t0);
    // Corks at 2100 ms, from which the 10 s until the deep rest are counted: 12100 ms.
    clicks.due(t0 + 2100ms);
    EXPECT_EQ(clicks.nextDue(), t0 + 12100ms) << "a rest deepens";
    clicks.due(t0 + 12100ms);
    EXPECT_TRUE(clicks.deepResting());
    EXPECT_EQ(clicks.nextDue(), Clock::time_point::max()) << "a deep rest waits for a sound";
}

TEST(WrittenFrames, AddsWhatWasWrittenAtEachPositionAndNothingElse) {
    // Room for eight frames of two samples each, left and right interleaved. Positions count
    // frames, so the float vectors are twice as long as the frame counts.
    WrittenFrames written(8);
    const std::vector<float> frames{1, -1, 2, -2, 3, -3, 4, -4, 5, -5, 6, -6};
    written.write(10, 6, frames.data());
    // Positions 10..15 hold 1..6; 8 is before the first write, 16 after the
    // last.
    std::vector<float> into(2 * 5, 0.5f);
    // Asks for positions 8 to 12. The first two frames keep their 0.5, and position 10 becomes 0.5
    // + 1 and 0.5 - 1, which shows that samples are added and not copied over.
    written.addTo(8, 5, into.data());
    EXPECT_EQ(into, (std::vector<float>{0.5, 0.5, 0.5, 0.5, 1.5, -0.5, 2.5, -1.5, 3.5, -2.5}));

    // A later write replaces what it covers; eight frames are kept, so the
    // oldest of sixteen written are gone.
    const std::vector<float> more(2 * 4, 9.0f);
    written.write(14, 4, more.data());
    std::vector<float> back(2 * 10, 0.0f);
    // Positions 10 to 13 still come from the first write, 14 to 17 from the second, and 18 and 19
    // lie past the end and add nothing.
    written.addTo(10, 10, back.data());
    EXPECT_EQ(back,
              (std::vector<float>{1, -1, 2, -2, 3, -3, 4, -4, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 0, 0}));
    written.write(18, 4, more.data());  // the end moves to 22: 14..21 are kept
    std::vector<float> kept(2 * 2, 0.0f);
    // Position 13 has fallen out of the eight kept frames and adds nothing, while 14 is the oldest
    // one still held.
    written.addTo(13, 2, kept.data());
    EXPECT_EQ(kept, (std::vector<float>{0, 0, 9, 9}));

    // After clearing, positions that were held a moment ago add nothing.
    written.clear();
    std::vector<float> none(2 * 4, 0.0f);
    written.addTo(14, 4, none.data());
    EXPECT_EQ(none, std::vector<float>(8, 0.0f));
}

}  // namespace
}  // namespace varnelo::platform
