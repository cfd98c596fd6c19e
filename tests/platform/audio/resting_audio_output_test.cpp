#include "platform/audio/resting_audio_output.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/log.h"

namespace varnelo::platform {
namespace {

using namespace std::chrono_literals;

// A sound device without sound: while open, its own thread pulls one period
// after another, far faster than real time, as a device's thread would.
class FakeSoundDevice final : public SoundDevice {
  public:
    struct State {
        std::mutex mutex;
        std::vector<std::uint32_t> openedPeriods;  // one entry per successful opening
        int closes = 0;                            // closings of an open device
        int begins = 0;
        int ends = 0;
        std::atomic<bool> failOpen{false};
        std::atomic<bool> lost{false};
        std::atomic<std::uint64_t> framesPulled{0};
        std::optional<std::string> failBegin;
        bool mayRest = true;
    };

    explicit FakeSoundDevice(State& state) : state_(state) {}
    ~FakeSoundDevice() override { close(); }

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
    std::optional<std::string> open(std::uint32_t periodFrames,
                                    InterleavedRenderer& renderer) override {
        if (state_.failOpen) return "no such device";
        {
            std::lock_guard lock(state_.mutex);
            state_.openedPeriods.push_back(periodFrames);
        }
        state_.lost = false;
        running_ = true;
        thread_ = std::thread([this, periodFrames, &renderer] {
            std::vector<float> buffer(2 * periodFrames);
            while (running_) {
                renderer.renderInterleaved(buffer.data(), periodFrames);
                state_.framesPulled += periodFrames;
                std::this_thread::sleep_for(50us);
            }
        });
        return std::nullopt;
    }
    void close() override {
        if (!thread_.joinable()) return;
        running_ = false;
        thread_.join();
        std::lock_guard lock(state_.mutex);
        ++state_.closes;
    }
    bool mayRest() const override { return state_.mayRest; }
    bool isLost() const override { return thread_.joinable() && state_.lost; }

  private:
    State& state_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

// Renders every sample at `level`, or a loud pull for each queued sound.
class LevelSource final : public AudioRenderSource {
  public:
    std::atomic<float> level{0.0f};
    std::atomic<int> queued{0};  // set before a wake, like a voice
    std::atomic<int> heard{0};

    void renderOutput(float* const* channels, std::uint32_t channelCount,
                      std::uint32_t frameCount) override {
        const bool sound = queued.exchange(0, std::memory_order_acquire) != 0;
        if (sound) heard.fetch_add(1, std::memory_order_relaxed);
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

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(200us);
    }
    return true;
}

class RestingOutput : public ::testing::Test {
  protected:
    void SetUp() override {
        setLogSinkForTesting([this](std::string_view line) {
            std::lock_guard lock(logMutex_);
            log_.emplace_back(line);
        });
    }
    void TearDown() override {
        output_.reset();
        setLogSinkForTesting({});
    }

    void start(RestingOutputTimings timings = kTimings) {
        output_ = std::make_unique<RestingAudioOutput>(std::make_unique<FakeSoundDevice>(device_),
                                                       timings);
        const auto error = output_->start(source_);
        ASSERT_FALSE(error.has_value()) << *error;
    }

    // Waits until the device has pulled `frames` more frames.
    void pullFrames(std::uint64_t frames) {
        const std::uint64_t target = device_.framesPulled + frames;
        ASSERT_TRUE(eventually([&] { return device_.framesPulled >= target; }));
    }

    // The device closes on its own, once more than it has so far.
    bool restsSoon() {
        const int closes = closeCount();
        return eventually(
            [&] { return output_->openPeriodFrames() == 0 && closeCount() > closes; });
    }

    int closeCount() {
        std::lock_guard lock(device_.mutex);
        return device_.closes;
    }

    std::vector<std::uint32_t> openedPeriods() {
        std::lock_guard lock(device_.mutex);
        return device_.openedPeriods;
    }

    std::vector<std::string> log() {
        std::lock_guard lock(logMutex_);
        return log_;
    }

    FakeSoundDevice::State device_;
    LevelSource source_;
    std::unique_ptr<RestingAudioOutput> output_;
    std::mutex logMutex_;
    std::vector<std::string> log_;
};

TEST_F(RestingOutput, RestsAfterInaudibleOutputAndWakesWithThePeriodTheSoundNeeds) {
    start();
    EXPECT_EQ(output_->openPeriodFrames(), 64u);

    ASSERT_TRUE(restsSoon());
    source_.level = 0.25f;  // from now on a tail rings, so the device stays open
    output_->wake(SoundUrgency::relaxed);
    ASSERT_TRUE(eventually([&] { return output_->openPeriodFrames() == 1024u; }));

    // A click cannot wait a long period: the device opens again, short.
    output_->wake(SoundUrgency::prompt);
    ASSERT_TRUE(eventually([&] { return output_->openPeriodFrames() == 64u; }));
    // Relaxed music is content with the short period.
    output_->wake(SoundUrgency::relaxed);
    pullFrames(1024);
    output_->wake(SoundUrgency::prompt);
    pullFrames(1024);

    EXPECT_EQ(openedPeriods(), (std::vector<std::uint32_t>{64, 1024, 64}));
    EXPECT_EQ(output_->openings(), 3u);
    EXPECT_TRUE(log().empty());
}

TEST_F(RestingOutput, StaysOpenWhileTheOutputCouldBeHeard) {
    struct Case {
        float level;
        bool rests;
    };
    // 2^-20 is the line: a tail just above it is still playing.
    const Case cases[] = {{0.0f, true},     {-1e-7f, true},  {8e-7f, true},
                          {1.2e-6f, false}, {-1e-5f, false}, {0.25f, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        source_.level = c.level;
        start();
        if (c.rests) {
            EXPECT_TRUE(restsSoon());
        } else {
            pullFrames(10 * kTimings.restAfterSilentFrames);
            EXPECT_EQ(output_->openPeriodFrames(), 64u);
        }
        output_->stop();
    }
}

TEST_F(RestingOutput, NeverRestsADeviceThatWouldLoseItsOutputByClosing) {
    device_.mayRest = false;
    start();
    pullFrames(10 * kTimings.restAfterSilentFrames);
    EXPECT_EQ(output_->openPeriodFrames(), 64u);
    EXPECT_EQ(output_->openings(), 1u);
}

// The wake and the closing race on two threads; whichever wins, the queued
// sound is rendered.
TEST_F(RestingOutput, ASoundQueuedWhileTheDeviceClosesIsHeard) {
    start({.promptPeriodFrames = 64,
           .relaxedPeriodFrames = 256,
           .restAfterSilentFrames = 256,
           .restCheckInterval = 1ms});
    std::mt19937 chance(7);
    for (int round = 0; round < 300; ++round) {
        std::this_thread::sleep_for(std::chrono::microseconds(chance() % 3000));
        const int heardBefore = source_.heard;
        source_.queued.store(1, std::memory_order_release);
        output_->wake(round % 2 == 0 ? SoundUrgency::prompt : SoundUrgency::relaxed);
        ASSERT_TRUE(eventually([&] { return source_.heard > heardBefore; }, 2s))
            << "round " << round << ": a queued sound was never rendered";
    }
    EXPECT_GT(output_->openings(), 10u) << "the device hardly ever rested, so nothing raced";
}

TEST_F(RestingOutput, AFailedReopeningIsLoggedOnceAndTriedAgainWithTheNextSound) {
    start();
    ASSERT_TRUE(restsSoon());
    device_.failOpen = true;
    output_->wake(SoundUrgency::prompt);
    ASSERT_TRUE(eventually([&] { return log().size() == 1; }));
    output_->wake(SoundUrgency::prompt);
    output_->wake(SoundUrgency::relaxed);
    device_.failOpen = false;
    output_->wake(SoundUrgency::prompt);
    ASSERT_TRUE(eventually([&] { return output_->openPeriodFrames() == 64u; }));

    const std::vector<std::string> lines = log();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "audio: the sound device could not be opened again: no such device; trying again "
              "with the next sound");
    EXPECT_EQ(lines[1], "audio: the sound device is open again");
}

TEST_F(RestingOutput, ALostDeviceIsClosedAndOpensAgainWithTheNextSound) {
    source_.level = 0.25f;  // never rests on its own
    start();
    device_.lost = true;
    ASSERT_TRUE(restsSoon());
    EXPECT_EQ(log(), std::vector<std::string>{
                         "audio: the sound device went away; it opens again with the next sound"});
    output_->wake(SoundUrgency::relaxed);
    ASSERT_TRUE(eventually([&] { return output_->openPeriodFrames() == 1024u; }));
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
    output_->wake(SoundUrgency::prompt);  // on a stopped output: nothing
    output_->stop();
    EXPECT_TRUE(openedPeriods().empty());
}

TEST_F(RestingOutput, StopClosesTheDeviceWhetherOpenOrResting) {
    start();
    output_->stop();
    EXPECT_EQ(output_->openPeriodFrames(), 0u);
    start();
    ASSERT_TRUE(restsSoon());
    output_->stop();
    output_->wake(SoundUrgency::prompt);  // after the stop: nothing opens
    std::lock_guard lock(device_.mutex);
    EXPECT_EQ(device_.closes, 2);
    EXPECT_EQ(device_.begins, 2);
    EXPECT_EQ(device_.ends, 2);
    EXPECT_EQ(device_.openedPeriods.size(), 2u);
}

}  // namespace
}  // namespace varnelo::platform
