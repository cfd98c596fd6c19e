// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/audio/resting_audio_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace varnelo::platform {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;

// A sound device without sound: each open stream has its own thread that
// pulls one period after another, far faster than real time, as a device's
// thread would. Openings and closings are written down in order.
class FakeSoundDevice final : public SoundDevice {
  public:
    struct State {
        std::mutex mutex;
        std::vector<std::string> events;  // "open 64", "close 1024", ...
        int liveStreams = 0;
        int begins = 0;
        int ends = 0;
        std::atomic<bool> failOpen{false};
        std::atomic<int> failOpenAfter{0};  // openings that succeed even while failOpen
        std::atomic<int> failedOpens{0};
        std::atomic<bool> lost{false};
        std::atomic<std::uint64_t> framesPulled{0};
        std::optional<std::string> failBegin;
        bool mayRest = true;
        bool reportsLoss = false;  // its streams tell their renderer when lost
        // The loudest sample any stream has pulled.
        std::atomic<float> peak{0.0f};

        int emptied = 0;  // times the last open stream closed

        void note(const std::string& event, int change) {
            std::lock_guard lock(mutex);
            events.push_back(event);
            liveStreams += change;
            if (liveStreams == 0) ++emptied;
        }
    };

    class Stream final : public SoundStream {
      public:
        Stream(State& state, std::uint32_t period, InterleavedRenderer& renderer)
            : state_(state), period_(period) {
            state_.note("open " + std::to_string(period), +1);
            thread_ = std::thread([this, &renderer] {
                std::vector<float> buffer;
                bool reported = false;
                while (running_) {
                    if (state_.reportsLoss && state_.lost && !reported) {
                        reported = true;
                        renderer.streamLost();
                    }
                    {
                        // A lost stream renders no more.
                        std::lock_guard lock(pull_);
                        buffer.resize(2 * period_);
                        if (!silenced_ && !state_.lost) {
                            renderer.renderInterleaved(buffer.data(), period_);
                            state_.framesPulled += period_;
                            float loudest = 0.0f;
                            for (float v : buffer) loudest = std::max(loudest, std::abs(v));
                            if (loudest > state_.peak) state_.peak = loudest;
                        }
                    }
                    std::this_thread::sleep_for(50us);
                }
            });
        }
        ~Stream() override {
            running_ = false;
            thread_.join();
            state_.note("close " + std::to_string(period_), -1);
        }
        void silence(bool silenced) override {
            std::lock_guard lock(pull_);
            silenced_ = silenced;
        }
        bool isLost() const override { return state_.lost; }
        bool reportsLoss() const override { return state_.reportsLoss; }

      private:
        State& state_;
        std::uint32_t period_;  // guarded by pull_ once the thread runs
        std::mutex pull_;
        bool silenced_ = false;  // guarded by pull_
        std::atomic<bool> running_{true};
        std::thread thread_;
    };

    explicit FakeSoundDevice(State& state) : state_(state) {}

    std::optional<std::string> begin() override {
        std::lock_guard lock(state_.mutex);
        if (state_.failBegin) return state_.failBegin;
        ++state_.begins;
        return std::nullopt;
    }
    void end() override {
        std::lock_guard lock(state_.mutex);
        ++state_.ends;
    }
    Opened open(std::uint32_t periodFrames, InterleavedRenderer& renderer) override {
        if (state_.failOpen) {
            if (state_.failOpenAfter == 0) {
                ++state_.failedOpens;
                return {nullptr, "no such device"};
            }
            --state_.failOpenAfter;
        }
        state_.lost = false;
        return {std::make_unique<Stream>(state_, periodFrames, renderer), {}};
    }
    bool mayRest() const override { return state_.mayRest; }

  private:
    State& state_;
};

// Renders every sample at `level`, or a loud pull for each queued sound.
class LevelSource final : public AudioRenderSource {
  public:
    std::atomic<float> level{0.0f};
    std::atomic<int> queued{0};  // set before a wake, like a voice
    std::atomic<int> heard{0};
    // Frames still to play of a sound that, like a click, lasts a while
    // from when it was queued; set before a wake.
    std::atomic<std::int64_t> ringing{0};

    void renderOutput(float* const* channels, std::uint32_t channelCount,
                      std::uint32_t frameCount) override {
        bool sound = queued.exchange(0, std::memory_order_acquire) != 0;
        if (sound) heard.fetch_add(1, std::memory_order_relaxed);
        if (ringing.load(std::memory_order_acquire) > 0) {
            ringing.fetch_sub(frameCount, std::memory_order_relaxed);
            sound = true;
        }
        const float value = sound ? 0.5f : level.load(std::memory_order_relaxed);
        for (std::uint32_t c = 0; c < channelCount; ++c) {
            for (std::uint32_t i = 0; i < frameCount; ++i) channels[c][i] = value;
        }
    }
};

constexpr RestingOutputTimings kTimings{.promptPeriodFrames = 64,
                                        .relaxedPeriodFrames = 1024,
                                        .restAfterSilentFrames = 4096,
                                        .restCheckInterval = 1ms};

class RestingOutput : public ::testing::Test {
  protected:
    void TearDown() override { output_.reset(); }

    void start(RestingOutputTimings timings = kTimings) {
        output_ = std::make_unique<RestingAudioOutput>(std::make_unique<FakeSoundDevice>(device_),
                                                       timings);
        const auto error = output_->start(source_);
        ASSERT_FALSE(error.has_value()) << *error;
    }

    // Waits until the device has pulled `frames` more frames.
    void pullFrames(std::uint64_t frames) {
        const std::uint64_t target = device_.framesPulled + frames;
        ASSERT_TRUE(waitUntil([&] { return device_.framesPulled >= target; }));
    }

    // Waits until the device has been opened with `period`, and that is
    // the period it plays with.
    bool playsWith(std::uint32_t period) {
        return waitUntil([&] { return output_->openPeriodFrames() == period; });
    }

    // Waits for these openings and closings since the start, in this
    // order (more may follow).
    bool eventsBegin(const std::vector<std::string>& expected) {
        waitUntil([&] { return events().size() >= expected.size(); });
        std::vector<std::string> seen = events();
        seen.resize(std::min(seen.size(), expected.size()));
        EXPECT_EQ(seen, expected);
        return seen == expected;
    }

    std::vector<std::string> events() {
        std::lock_guard lock(device_.mutex);
        return device_.events;
    }

    test::LogCapture log_;
    FakeSoundDevice::State device_;
    LevelSource source_;
    std::unique_ptr<RestingAudioOutput> output_;
};

TEST_F(RestingOutput, StartsAtRestAndRestsAgainAfterEachClickOnceTheOutputIsInaudible) {
    start();
    EXPECT_EQ(output_->openPeriodFrames(), 1024u) << "nobody has typed yet";

    // Music at rest is content with the long period; a click is not.
    output_->wake(OutputPart::music, SoundUrgency::relaxed);
    pullFrames(4096);
    output_->wake(OutputPart::music, SoundUrgency::prompt);
    ASSERT_TRUE(eventsBegin({"open 1024", "open 64", "close 1024"}))
        << "the new stream opens before the old one closes";

    // Silence: the long period again; and so after every click.
    ASSERT_TRUE(eventsBegin({"open 1024", "open 64", "close 1024", "open 1024", "close 64"}));
    output_->wake(OutputPart::music, SoundUrgency::prompt);
    ASSERT_TRUE(eventsBegin({"open 1024", "open 64", "close 1024", "open 1024", "close 64",
                             "open 64", "close 1024", "open 1024", "close 64"}));
    EXPECT_EQ(output_->openPeriodFrames(), 1024u);
    EXPECT_EQ(output_->openings(), 5u);
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(RestingOutput, KeepsTheShortPeriodWhileTheOutputCouldBeHeard) {
    struct Case {
        float level;
        bool rests;
    };
    // 2^-16 is the line: a tail just above it is still playing.
    const Case cases[] = {{0.0f, true},     {-1e-7f, true},  {1.5e-5f, true},
                          {1.6e-5f, false}, {-2e-5f, false}, {0.25f, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        source_.level = c.level;
        start();
        output_->wake(OutputPart::music, SoundUrgency::prompt);
        ASSERT_TRUE(playsWith(64u));
        if (c.rests) {
            EXPECT_TRUE(playsWith(1024u));
        } else {
            pullFrames(10 * kTimings.restAfterSilentFrames);
            EXPECT_EQ(output_->openPeriodFrames(), 64u);
        }
        output_->stop();
    }
}

TEST_F(RestingOutput, NeverRestsADeviceThatWouldLoseItsOutputByReopening) {
    device_.mayRest = false;
    start();
    pullFrames(10 * kTimings.restAfterSilentFrames);
    output_->wake(OutputPart::music, SoundUrgency::prompt);
    output_->wake(OutputPart::music, SoundUrgency::relaxed);
    pullFrames(kTimings.restAfterSilentFrames);
    EXPECT_EQ(events(), std::vector<std::string>{"open 64"});
}

// Wakes race the period's changes on two threads; whatever wins, every
// queued sound is rendered.
TEST_F(RestingOutput, ASoundQueuedWhileTheDeviceRestsOrWakesIsHeard) {
    {
        start({.promptPeriodFrames = 64,
               .relaxedPeriodFrames = 256,
               .restAfterSilentFrames = 256,
               .restCheckInterval = 1ms});
        std::mt19937 chance(7);
        for (int round = 0; round < 300; ++round) {
            std::this_thread::sleep_for(std::chrono::microseconds(chance() % 3000));
            const int heardBefore = source_.heard;
            source_.queued.store(1, std::memory_order_release);
            output_->wake(OutputPart::music,
                          round % 2 == 0 ? SoundUrgency::prompt : SoundUrgency::relaxed);
            ASSERT_TRUE(waitUntil([&] { return source_.heard > heardBefore; }, 2s))
                << "round " << round << ": a queued sound was never rendered";
        }
        EXPECT_GT(output_->openings(), 10u) << "the device hardly ever rested, so nothing raced";
        output_->stop();
        std::lock_guard lock(device_.mutex);
        EXPECT_EQ(device_.emptied, 1) << "the sink was left without a stream before the stop";
        device_.events.clear();
        device_.emptied = 0;
    }
}

TEST_F(RestingOutput, WhenTheLongPeriodCannotBeOpenedTheShortOnePlaysOn) {
    device_.failOpen = true;
    device_.failOpenAfter = 2;  // the start's own opening and the click's succeed
    output_ =
        std::make_unique<RestingAudioOutput>(std::make_unique<FakeSoundDevice>(device_), kTimings);
    ASSERT_FALSE(output_->start(source_).has_value());
    output_->wake(OutputPart::music, SoundUrgency::prompt);
    ASSERT_TRUE(waitUntil([&] { return log_.lines().size() == 1; }));
    const std::uint64_t pulled = device_.framesPulled;
    pullFrames(4 * kTimings.restAfterSilentFrames);  // tried again: still failing, said once
    EXPECT_GT(device_.framesPulled, pulled) << "the old stream stopped playing";
    EXPECT_EQ(output_->openPeriodFrames(), 64u);

    device_.failOpen = false;
    ASSERT_TRUE(waitUntil([&] { return log_.lines().size() == 2; }));
    EXPECT_EQ(output_->openPeriodFrames(), 1024u);
    const std::vector<std::string> lines = log_.lines();
    EXPECT_EQ(lines[0],
              "audio: the sound device could not be opened again: no such device; trying again");
    EXPECT_EQ(lines[1], "audio: the sound device is open again");
}

TEST_F(RestingOutput, ALostDeviceIsOpenedAgainAndTriedUntilItIsBack) {
    source_.level = 0.25f;  // never rests on its own
    start();
    device_.lost = true;
    ASSERT_TRUE(eventsBegin({"open 1024", "close 1024", "open 1024"}));
    EXPECT_EQ(log_.lines(),
              std::vector<std::string>{"audio: the sound device went away; opening it again"});

    // Lost while the server is gone: nothing plays until the server is
    // back, and then it plays again without waiting for a sound.
    device_.failOpen = true;
    device_.lost = true;
    ASSERT_TRUE(playsWith(0u));
    const int failed = device_.failedOpens;
    output_->wake(OutputPart::music, SoundUrgency::relaxed);
    ASSERT_TRUE(waitUntil([&] { return device_.failedOpens > failed; }))
        << "the sound did not make it try";
    device_.failOpen = false;
    ASSERT_TRUE(playsWith(1024u));
}

// The sound server went away and came back while the user typed: what was
// typed meanwhile had its moment while nothing played, and must not burst
// out all at once when a device plays again; the next sound is heard.
TEST_F(RestingOutput, SoundsQueuedWhileNoDevicePlaysAreOverBeforeItPlaysAgain) {
    {
        start();
        device_.failOpen = true;
        device_.lost = true;
        for (int press = 0; press < 5; ++press) {
            source_.ringing = 4410;  // 0.1 s
            const int failed = device_.failedOpens;
            output_->wake(OutputPart::music, SoundUrgency::prompt);
            // Each press finds no device to play it.
            ASSERT_TRUE(waitUntil([&] { return device_.failedOpens > failed; }));
        }
        EXPECT_EQ(device_.peak, 0.0f) << "a lost device played";
        // What this is about is time: the last press's sound is over once
        // its 0.1 s have passed with no device.
        const auto over = std::chrono::steady_clock::now() + 120ms;
        ASSERT_TRUE(waitUntil([&] { return std::chrono::steady_clock::now() > over; }));

        device_.failOpen = false;
        ASSERT_TRUE(waitUntil([&] { return output_->openPeriodFrames() != 0; }));
        output_->wake(OutputPart::music, SoundUrgency::prompt);
        pullFrames(2048);  // less than a rest's worth of silence
        EXPECT_EQ(device_.peak, 0.0f) << "the presses made while no device played burst out";

        source_.ringing = 4410;
        output_->wake(OutputPart::music, SoundUrgency::prompt);
        EXPECT_TRUE(waitUntil([&] { return device_.peak == 0.5f; }))
            << "the next sound was not heard";
        output_->stop();
    }
}

// While a click plays, nothing should wake the program to look at the
// stream: one that reports its loss is told of a due rest by its renders.
TEST_F(RestingOutput, APlayingStreamThatReportsItsLossRestsWhenItFallsSilentWithoutBeingWatched) {
    device_.reportsLoss = true;
    RestingOutputTimings timings = kTimings;
    timings.restCheckInterval = std::chrono::hours(1);
    start(timings);
    source_.ringing = 8192;
    output_->wake(OutputPart::clicks, SoundUrgency::prompt);
    ASSERT_TRUE(playsWith(64u));
    EXPECT_TRUE(playsWith(1024u)) << "still playing silence with the short period";
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(RestingOutput, StartFailuresAreTheDevicesOwnAndLeaveNothingRunning) {
    device_.failBegin = "no audio system";
    output_ =
        std::make_unique<RestingAudioOutput>(std::make_unique<FakeSoundDevice>(device_), kTimings);
    EXPECT_EQ(output_->start(source_), std::optional<std::string>("no audio system"));

    device_.failBegin.reset();
    device_.failOpen = true;
    EXPECT_EQ(output_->start(source_), std::optional<std::string>("no such device"));
    EXPECT_EQ(device_.begins, device_.ends) << "a failed opening leaves the audio system up";
    output_->wake(OutputPart::music, SoundUrgency::prompt);  // on a stopped output: nothing
    output_->stop();
    EXPECT_TRUE(events().empty());
}

TEST_F(RestingOutput, StopClosesTheDeviceWhetherPlayingOrResting) {
    start();
    output_->stop();
    EXPECT_EQ(output_->openPeriodFrames(), 0u);
    start();
    ASSERT_TRUE(playsWith(1024u));
    output_->stop();
    output_->wake(OutputPart::music, SoundUrgency::prompt);  // after the stop: nothing opens
    std::lock_guard lock(device_.mutex);
    EXPECT_EQ(device_.liveStreams, 0);
    EXPECT_EQ(device_.begins, 2);
    EXPECT_EQ(device_.ends, 2);
}

}  // namespace
}  // namespace varnelo::platform
