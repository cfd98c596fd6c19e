#include "engine/varnelo_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/log.h"
#include "tests/composer/scripted_random.h"
#include "tests/synth/render_output.h"

using varnelo::composer::testing::ScriptedRandom;
using varnelo::engine::StatusUpdate;
using varnelo::engine::VarneloManager;
using varnelo::engine::VarneloManagerDependencies;

namespace {

constexpr double kPi = 3.141592653589793;

// A running engine with a listening script, a clock the test sets and draws
// the test scripts.
class VarneloManagerTest : public ::testing::Test {
  protected:
    VarneloManagerTest() {
        VarneloManagerDependencies deps;
        deps.sendEvent = [this](std::string_view name, const StatusUpdate& body) {
            EXPECT_EQ(name, "onSpeedUpdate");
            events.push_back(body);
        };
        deps.wallClock = [this] { return now; };
        deps.random = random;
        manager = std::make_shared<VarneloManager>(std::move(deps));
        manager->isRunning.set(true);
        manager->hasListeners.set(true);
    }

    std::size_t activeVoices(const varnelo::synth::VoicePool& pool) const {
        std::size_t n = 0;
        for (std::size_t i = 0; i < pool.size(); ++i) n += pool[i].active.load();
        return n;
    }

    double now = 0;
    std::shared_ptr<ScriptedRandom> random = std::make_shared<ScriptedRandom>();
    std::vector<StatusUpdate> events;
    std::shared_ptr<VarneloManager> manager;
};

}  // namespace

TEST(VarneloManagerState, ANewModuleIsQuietStoppedAndEmpty) {
    const auto manager = std::make_shared<VarneloManager>();
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_FALSE(manager->voices->music()[i].active.load());
        EXPECT_FALSE(manager->voices->clicks()[i].active.load());
    }
    EXPECT_FALSE(manager->isRunning.get());
    EXPECT_FALSE(manager->hasListeners.get());
    EXPECT_FALSE(manager->clicksEnabled.get());
    EXPECT_EQ(manager->typingEnergy.get(), 0.0f);
    EXPECT_EQ(manager->engine, nullptr);
    EXPECT_EQ(manager->musicSourceNode, nullptr);
    EXPECT_EQ(manager->clickSourceNode, nullptr);
    EXPECT_EQ(manager->reverbNode, nullptr);
    EXPECT_EQ(manager->delayNode, nullptr);
    EXPECT_EQ(manager->eventMonitor, nullptr);
    EXPECT_EQ(manager->decayTimer, nullptr);
    EXPECT_EQ(manager->metronomeQueue, nullptr);
    EXPECT_EQ(manager->metronomeTimer, nullptr);
    EXPECT_EQ(manager->tickCount.get(), 0);
    EXPECT_EQ(manager->scaleIndex.get(), 0);
    EXPECT_EQ(manager->soundProfile.get(), 0);
    EXPECT_EQ(manager->clickProfile.get(), 0);
}

// What the script sees: single-precision sums widened to double.
TEST_F(VarneloManagerTest, KeyPressesFromRestRaiseTheEnergyInSinglePrecisionStepsUpTo1) {
    const double energies[] = {0.18000000715255737,
                               0.36000001430511475,
                               0.54000002145767212,
                               0.72000002861022949,
                               0.90000003576278687,
                               1.0,
                               1.0};
    const double speeds[] = {1.0520000457763672, 1.3040000200271606, 1.5559999942779541,
                             1.8080000877380371, 2.059999942779541,  2.2000000476837158,
                             2.2000000476837158};
    for (std::size_t i = 0; i < std::size(energies); ++i) manager->registerKeyStroke();
    ASSERT_EQ(events.size(), std::size(energies));
    for (std::size_t i = 0; i < std::size(energies); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].energy, energies[i]);
        EXPECT_EQ(events[i].speed, speeds[i]);
    }
}

TEST_F(VarneloManagerTest, TheEnergyDecaysToExactlyZeroAtTheTickTheFloorIsCrossed) {
    struct Case {
        float from;
        int ticksToZero;
    };
    for (const Case c : {Case{1.0f, 113}, Case{0.18f, 71}}) {
        SCOPED_TRACE(c.from);
        manager->typingEnergy.set(c.from);
        for (int i = 1; i < c.ticksToZero; ++i) manager->decayTimerTick();
        EXPECT_GE(manager->typingEnergy.get(), 0.01f);
        manager->decayTimerTick();
        EXPECT_EQ(manager->typingEnergy.get(), 0.0f);
    }
}

// Nine ticks from 1.0: an energy where rounding the speed's product before
// the sum (as promised) and rounding once at the end give different floats.
TEST_F(VarneloManagerTest, DecayAndSpeedAreComputedInSinglePrecisionStepByStep) {
    manager->typingEnergy.set(1.0f);
    for (int i = 0; i < 9; ++i) manager->decayTimerTick();
    ASSERT_EQ(events.size(), 9u);
    EXPECT_EQ(events.back().energy, 0.69253385066986084);
    EXPECT_EQ(events.back().speed, 1.7695474624633789);
}

// At rest one event says so; more would repeat it word for word. The first
// event after a key press is as ever, and the rest is told again once the
// energy is back at 0.
TEST_F(VarneloManagerTest, AtRestTheRestingStatusIsSentOnceUntilTheNextKeyPress) {
    manager->decayTimerTick();
    manager->decayTimerTick();
    manager->decayTimerTick();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].speed, 0.800000011920929);
    EXPECT_EQ(events[0].energy, 0.0);
    EXPECT_EQ(events[0].visualizer, "    ");

    manager->registerKeyStroke();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].energy, 0.18000000715255737);
    for (int i = 0; i < 80; ++i) manager->decayTimerTick();  // 71 ticks to 0
    ASSERT_EQ(events.size(), 2u + 71u);
    EXPECT_EQ(events.back().energy, 0.0);
    EXPECT_EQ(events.back().speed, 0.800000011920929);
}

TEST_F(VarneloManagerTest, WithoutAListenerNothingIsSentButTheEnergyStillMoves) {
    manager->hasListeners.set(false);
    manager->registerKeyStroke();
    EXPECT_EQ(manager->typingEnergy.get(), 0.18f);
    manager->decayTimerTick();
    EXPECT_EQ(manager->typingEnergy.get(), 0.18f * 0.96f);
    EXPECT_TRUE(events.empty());
}

TEST_F(VarneloManagerTest, WhileStoppedKeyPressesAndDecayTicksChangeAndSendNothing) {
    manager->clicksEnabled.set(true);
    manager->typingEnergy.set(0.5f);
    manager->isRunning.set(false);
    manager->registerKeyStroke();
    manager->decayTimerTick();
    EXPECT_EQ(manager->typingEnergy.get(), 0.5f);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(activeVoices(manager->voices->clicks()), 0u);
}

TEST_F(VarneloManagerTest, AKeyPressPlaysAClickOnlyWhenClicksAreOn) {
    manager->registerKeyStroke();
    EXPECT_EQ(activeVoices(manager->voices->clicks()), 0u);

    manager->clicksEnabled.set(true);
    manager->clickProfile.set(2);
    manager->registerKeyStroke();
    ASSERT_EQ(activeVoices(manager->voices->clicks()), 1u);
    const auto& click = manager->voices->clicks()[0];
    EXPECT_EQ(click.frequency, 0.0);
    EXPECT_EQ(click.amplitude, 0.22f);
    EXPECT_EQ(click.duration, 0.2);
    EXPECT_EQ(click.decayRate, 220.0f);
    EXPECT_EQ(click.profile, 2);
    EXPECT_TRUE(click.isClick);
    EXPECT_EQ(activeVoices(manager->voices->music()), 0u);
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(VarneloManagerTest, AKeyPressWithAFullClickPoolLosesTheClickButNotTheEnergyOrTheEvent) {
    manager->clicksEnabled.set(true);
    for (int i = 0; i < 16; ++i) manager->triggerNoteWithFrequency(0, 0.22f, 9.0, 0, 220, true);
    manager->voices->clicks()[3].age = 0.1;
    manager->registerKeyStroke();
    EXPECT_EQ(manager->typingEnergy.get(), 0.18f);
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(manager->voices->clicks()[3].age, 0.1);
    EXPECT_EQ(manager->voices->clicks()[3].duration, 9.0);
}

TEST_F(VarneloManagerTest, ThePoolsAreIndependentSixteenClicksAndSixteenNotesSoundTogether) {
    for (int i = 0; i < 17; ++i) manager->triggerNoteWithFrequency(0, 0.22f, 1.0, 0, 220, true);
    for (int i = 0; i < 16; ++i) manager->triggerNoteWithFrequency(440, 0.2f, 1.0, 0, 6.5f, false);
    EXPECT_EQ(activeVoices(manager->voices->clicks()), 16u);
    EXPECT_EQ(activeVoices(manager->voices->music()), 16u);
    EXPECT_FALSE(manager->voices->music()[15].isClick);

    manager->resetVoicePools();
    EXPECT_EQ(activeVoices(manager->voices->clicks()), 0u);
    EXPECT_EQ(activeVoices(manager->voices->music()), 0u);
}

// Four bars on one sine wave: sin(1.5 i + 16 t) scaled to the energy × 8,
// levels 0 and 1 blank.
TEST_F(VarneloManagerTest, TheVisualizerFollowsTheWaveAtTheGivenTimeAndEnergy) {
    struct Case {
        double time;
        float energy;
        bool running;
        std::string bars;
    };
    const Case cases[] = {
        {0.0, 1.0f, true, "\u2584\u2587\u2584 "},
        {0.0, 0.5f, true, "\u2582\u2583\u2582 "},
        {kPi / 32, 1.0f, true, "\u2588\u2584 \u2583"},   // the wave peaks: level 8
        {1800000000.125, 1.0f, true, "\u2587  \u2585"},  // full precision of t
        {0.0, 0.01f, true, "    "},                      // the threshold itself is blank
        {0.0, 1.0f, false, "    "},                      // stopped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "t " << c.time << ", energy " << c.energy);
        events.clear();
        now = c.time;
        manager->typingEnergy.set(c.energy);
        manager->isRunning.set(c.running);
        manager->sendStatusUpdate();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].visualizer, c.bars);
    }
}

// The preset is read when a note starts; the renderer plays what the voice
// carries, so a later preset change leaves a sounding note as it was.
TEST_F(VarneloManagerTest, ANoteAlreadySoundingKeepsItsWaveformAfterAPresetChange) {
    constexpr std::uint32_t kFrames = 512;
    auto renderOnce = [&](std::int64_t presetAfterTrigger) {
        auto module = std::make_shared<VarneloManager>();
        module->setSoundPreset(0);  // triangle
        module->triggerNoteWithFrequency(440.0, 0.5f, 1.0, module->soundProfile.get(), 3.0f, false);
        module->setSoundPreset(presetAfterTrigger);
        varnelo::synth::testing::RenderOutput out(kFrames);
        bool silence = false;
        module->musicRenderCallback()(silence, {}, kFrames, out.buffers());
        return out.channels[0];
    };
    const std::vector<float> unchanged = renderOnce(0);
    ASSERT_NE(unchanged, std::vector<float>(kFrames, 0.0f));
    for (std::int64_t preset : {1, 2, 3, 4}) {
        EXPECT_EQ(renderOnce(preset), unchanged) << "preset " << preset;
    }
}

TEST_F(VarneloManagerTest, AMetronomeTickStartsTheComposersNotesInTheMusicPool) {
    manager->typingEnergy.set(0.9f);
    manager->soundProfile.set(3);
    manager->tickCount.set(5);
    manager->scaleIndex.set(7);
    *random = ScriptedRandom({0, 2, 0});  // harmony, step up to 8, doubled
    manager->metronomeTick();
    EXPECT_EQ(manager->tickCount.get(), 6);
    EXPECT_EQ(manager->scaleIndex.get(), 8);
    ASSERT_EQ(activeVoices(manager->voices->music()), 2u);
    EXPECT_EQ(manager->voices->music()[0].frequency, 783.99 * 2);
    EXPECT_EQ(manager->voices->music()[1].frequency, 261.63);
    EXPECT_EQ(manager->voices->music()[1].amplitude, 0.22f * 0.65f);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(manager->voices->music()[i].profile, 3);
        EXPECT_FALSE(manager->voices->music()[i].isClick);
    }
    EXPECT_EQ(activeVoices(manager->voices->clicks()), 0u);
}

TEST_F(VarneloManagerTest, AStoppedMetronomeTickNeitherCountsNorPlays) {
    manager->isRunning.set(false);
    manager->typingEnergy.set(0.9f);
    manager->metronomeTick();
    EXPECT_EQ(manager->tickCount.get(), 0);
    EXPECT_EQ(activeVoices(manager->voices->music()), 0u);
    EXPECT_TRUE(random->asked.empty());
}

// "No Music" used to log at every tick, five lines a second; now one line
// marks each stretch of skipped ticks.
TEST_F(VarneloManagerTest, TheNoMusicLineIsWrittenOnceWhenSkippingBegins) {
    std::vector<std::string> lines;
    varnelo::platform::setLogSinkForTesting(
        [&lines](std::string_view line) { lines.emplace_back(line); });
    const std::string noMusic =
        "[VarneloManager] metronomeTick: No Music preset active, skipping notes.";
    manager->typingEnergy.set(0.9f);

    manager->soundProfile.set(4);
    for (int i = 0; i < 10; ++i) manager->metronomeTick();
    EXPECT_EQ(lines, std::vector<std::string>{noMusic});
    EXPECT_EQ(manager->tickCount.get(), 10);  // the count goes on
    EXPECT_EQ(activeVoices(manager->voices->music()), 0u);

    manager->soundProfile.set(0);
    manager->metronomeTick();  // plays
    manager->soundProfile.set(4);
    manager->metronomeTick();
    manager->metronomeTick();
    EXPECT_EQ(lines.size(), 2u);

    manager->tickCount.set(0);  // a new start, still skipping
    manager->metronomeTick();
    EXPECT_EQ(lines.size(), 3u);
    varnelo::platform::setLogSinkForTesting({});
    for (const std::string& line : lines) EXPECT_EQ(line, noMusic);
}

TEST_F(VarneloManagerTest, ClickCallbacksWithTheSameSeedRenderTheSameNoise) {
    manager->triggerNoteWithFrequency(0, 0.22f, 0.2, 3, 220, true);
    std::vector<float> outputs[2];
    for (auto& out : outputs) {
        manager->voices->clicks()[0].age = 0;
        manager->voices->clicks()[0].active.store(true);
        out.assign(256, 0.0f);
        float* const channels[1] = {out.data()};
        bool isSilence = true;
        manager->clickRenderCallback(99)(isSilence, {}, 256, channels);
    }
    EXPECT_EQ(outputs[0], outputs[1]);
}
