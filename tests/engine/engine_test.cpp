// SPDX-License-Identifier: GPL-3.0-or-later
// The engine started and stopped for real, with test doubles for the sound
// device and the key source (engine_doubles.h): the start and stop steps,
// key presses, the decay timer, the status, the metronome and the graph.
// The energy's arithmetic is typing_energy_test's; here it only has to
// arrive.

#include "engine/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "composer/metronome_tick.h"
#include "engine/typing_energy.h"
#include "synth/audio_engine.h"
#include "synth/audio_source_node.h"
#include "synth/delay.h"
#include "synth/reverb.h"
#include "tests/engine/engine_doubles.h"
#include "tests/support/log_capture.h"

namespace varnelo::engine {
namespace {

using composer::testing::ScriptedRandom;
using namespace std::chrono_literals;
using testing::EngineWorld;

std::size_t activeVoices(const synth::VoicePool& pool) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < pool.size(); ++i) n += pool[i].active.load();
    return n;
}

class EngineTest : public ::testing::Test {
  protected:
    EngineTest() {
        engine->setStatusListener([this](const StatusUpdate& status) { events.push_back(status); });
    }

    ~EngineTest() override {
        // Leave the engine stopped and its steps run, as the module would.
        if (engine) engine->stop();
        runMainThread();
        engine.reset();
        runMainThread();
    }

    StartResult start() { return engine->start(); }

    void startAndRunSteps() {
        ASSERT_EQ(start().outcome, StartResult::Outcome::started);
        runMainThread();
    }

    void pressKey() {
        ASSERT_TRUE(world().pressKey) << "no key monitor";
        world().pressKey();
    }

    void runMainThread() { doubles.runMainThread(); }
    void drainMetronome() { doubles.drainMetronome(); }
    void advance(std::chrono::milliseconds span) { doubles.advance(span); }
    testing::World& world() { return doubles.world; }
    const synth::VoiceBank& voices() const { return engine->voices(); }

    // Nothing of the start step is left behind.
    void expectNothingInstalled() {
        EXPECT_EQ(doubles.scheduler.liveRepetitions(), 0u);
        EXPECT_EQ(world().monitorsLive, 0);
    }

    // Exactly one decay timer, one metronome and one key monitor.
    void expectOneOfEach() {
        EXPECT_EQ(doubles.scheduler.liveRepetitions(), 2u);
        EXPECT_EQ(world().monitorsLive, 1);
    }

    EngineWorld doubles;
    std::vector<StatusUpdate> events;
    std::shared_ptr<Engine> engine = std::make_shared<Engine>(doubles.dependencies());
};

TEST_F(EngineTest, ANewEngineIsQuietStoppedAndEmpty) {
    EXPECT_FALSE(voices().music().anyActive());
    EXPECT_FALSE(voices().clicks().anyActive());
    EXPECT_FALSE(engine->isRunning());
    EXPECT_FALSE(engine->clicksEnabled());
    EXPECT_EQ(engine->typingEnergy(), 0.0f);
    EXPECT_EQ(engine->graph(), nullptr);
    EXPECT_EQ(engine->tickCount(), 0);
    EXPECT_EQ(engine->scaleIndex(), 0);
    EXPECT_EQ(engine->soundProfile(), 0);
    EXPECT_EQ(engine->clickProfile(), 0);
    EXPECT_EQ(engine->musicVolume(), 1.0f);
    EXPECT_EQ(engine->clickVolume(), 1.0f);
    runMainThread();
    expectNothingInstalled();
}

// ---- Start and stop ----

TEST_F(EngineTest, AStartRunsBeforeTheMainThreadInstallsAnything) {
    EXPECT_EQ(start().outcome, StartResult::Outcome::started);
    EXPECT_TRUE(engine->isRunning());
    ASSERT_NE(engine->graph(), nullptr);
    EXPECT_TRUE(engine->graph()->engine().isRunning());
    EXPECT_EQ(world().outputsStarted, 1);
    expectNothingInstalled();  // the start step is still queued

    runMainThread();
    expectOneOfEach();
    EXPECT_EQ(world().monitorsStarted, 1);
}

TEST_F(EngineTest, StartingARunningEngineChangesNothing) {
    engine->setClicksEnabled(true);
    startAndRunSteps();
    pressKey();
    drainMetronome();
    const AudioGraph* graph = engine->graph();

    EXPECT_EQ(start().outcome, StartResult::Outcome::alreadyRunning);
    EXPECT_EQ(engine->typingEnergy(), 0.18f);
    EXPECT_EQ(engine->tickCount(), 1);
    EXPECT_EQ(activeVoices(voices().clicks()), 1u);
    EXPECT_EQ(engine->graph(), graph);

    runMainThread();  // no second start step was queued
    expectOneOfEach();
    EXPECT_EQ(world().outputsStarted, 1);
    EXPECT_EQ(world().monitorsStarted, 1);
}

TEST_F(EngineTest, WithoutKeyboardAccessTheStartIsRefusedAndNothingChanges) {
    engine->triggerNoteWithFrequency(440.0, 0.5f, 1.0, 0, 3.0f, false);
    engine->triggerNoteWithFrequency(0.0, 0.2f, 0.2, 0, 220.0f, true);
    world().canObserveKeys = false;

    const StartResult result = start();
    EXPECT_EQ(result.outcome, StartResult::Outcome::noKeyboardAccess);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(activeVoices(voices().music()), 1u);  // no pool reset
    EXPECT_EQ(activeVoices(voices().clicks()), 1u);
    EXPECT_EQ(engine->graph(), nullptr);
    EXPECT_FALSE(engine->isRunning());
    runMainThread();
    expectNothingInstalled();
    EXPECT_EQ(world().monitorsStarted, 0);
}

TEST_F(EngineTest, AFailedOutputStartIsReportedWithItsErrorAndLeavesTheEngineStopped) {
    startAndRunSteps();
    for (int i = 0; i < 3; ++i) pressKey();
    drainMetronome();
    engine->stop();
    runMainThread();
    const float energy = engine->typingEnergy();
    engine->triggerNoteWithFrequency(440.0, 0.5f, 1.0, 0, 3.0f, false);
    world().nextStartFailure = "ALSA: Couldn't open audio device: No such file or directory";

    const StartResult result = start();
    EXPECT_EQ(result.outcome, StartResult::Outcome::outputFailed);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->localizedDescription(),
              "ALSA: Couldn't open audio device: No such file or directory");
    EXPECT_FALSE(engine->isRunning());
    EXPECT_FALSE(voices().music().anyActive());  // the pools were reset
    EXPECT_EQ(engine->typingEnergy(), energy);
    EXPECT_EQ(engine->tickCount(), 1);

    // The unstarted graph stays; a stop does not touch it.
    const AudioGraph* failed = engine->graph();
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->engine().isRunning());
    engine->stop();
    runMainThread();
    EXPECT_EQ(engine->graph(), failed);
    expectNothingInstalled();

    // The next start replaces it with a running one.
    startAndRunSteps();
    ASSERT_TRUE(engine->graph());
    EXPECT_NE(engine->graph(), failed);
    EXPECT_TRUE(engine->graph()->engine().isRunning());
    EXPECT_EQ(world().outputsStarted, 2);
    expectOneOfEach();
}

TEST_F(EngineTest, StoppingTwiceTearsDownOnce) {
    startAndRunSteps();
    engine->stop();
    engine->stop();
    EXPECT_FALSE(engine->isRunning());
    EXPECT_EQ(engine->graph(), nullptr);
    EXPECT_EQ(world().outputsStopped, 1);
    runMainThread();
    expectNothingInstalled();
    EXPECT_TRUE(doubles.metronomeQueue());  // kept until the next start
}

TEST_F(EngineTest, AStopBeforeTheStartStepLeavesNothingBehindAndNothingHappens) {
    ASSERT_EQ(start().outcome, StartResult::Outcome::started);
    engine->stop();
    runMainThread();  // start step, then stop step
    expectNothingInstalled();
    EXPECT_EQ(world().monitorsStarted, 1);
    drainMetronome();
    EXPECT_EQ(engine->tickCount(), 0);  // its immediate tick saw the stop
    EXPECT_EQ(engine->typingEnergy(), 0.0f);
}

TEST_F(EngineTest, HandlersDoNothingBetweenTheStopAndTheStopStep) {
    startAndRunSteps();
    drainMetronome();
    pressKey();
    const std::size_t eventsBefore = events.size();
    auto press = world().pressKey;
    // A decay tick falls due and waits on the main thread; the stop comes;
    // then the metronome's next tick falls due. Both run with the stop step
    // still to come.
    doubles.scheduler.advance(50ms);
    engine->stop();
    doubles.scheduler.advance(150ms);
    press();  // still installed, but stopped
    drainMetronome();
    runMainThread();  // the decay tick, then the stop step
    EXPECT_EQ(engine->typingEnergy(), 0.18f);
    EXPECT_EQ(engine->tickCount(), 1);
    EXPECT_EQ(events.size(), eventsBefore);
    expectNothingInstalled();
}

TEST_F(EngineTest, AStartRightAfterAStopEndsWithExactlyOneOfEach) {
    startAndRunSteps();
    drainMetronome();
    std::weak_ptr<platform::SerialQueue> oldQueue = doubles.metronomeQueue();

    engine->stop();
    EXPECT_EQ(start().outcome, StartResult::Outcome::started);  // before the stop step
    runMainThread();

    expectOneOfEach();
    EXPECT_EQ(world().monitorsStarted, 2);
    EXPECT_EQ(world().metronomeQueuesMade, 2);
    EXPECT_TRUE(oldQueue.expired()) << "the old metronome queue was kept";
    drainMetronome();
    EXPECT_EQ(engine->tickCount(), 1);  // the new metronome's first tick only
    EXPECT_EQ(world().outputsStarted, 2);
    EXPECT_EQ(world().outputsStopped, 1);
}

TEST_F(EngineTest, ARestartBeginsAtZeroEnergyTickOneAndTheFirstScalePosition) {
    startAndRunSteps();
    for (int i = 0; i < 4; ++i) pressKey();
    drainMetronome();
    // Melody steps up on the ticks that follow.
    *doubles.random = ScriptedRandom({}, 2);
    for (int i = 0; i < 3; ++i) {
        doubles.scheduler.advance(200ms);
        drainMetronome();
    }
    const std::int64_t scaleIndex = engine->scaleIndex();
    ASSERT_NE(scaleIndex, 0);
    engine->stop();
    runMainThread();
    // Frozen while stopped.
    EXPECT_EQ(engine->typingEnergy(), 0.18f + 0.18f + 0.18f + 0.18f);
    EXPECT_EQ(engine->tickCount(), 4);
    EXPECT_EQ(engine->scaleIndex(), scaleIndex);

    ASSERT_EQ(start().outcome, StartResult::Outcome::started);
    EXPECT_EQ(engine->typingEnergy(), 0.0f);
    EXPECT_EQ(engine->tickCount(), 0);
    EXPECT_EQ(engine->scaleIndex(), 0);
    runMainThread();
    drainMetronome();
    EXPECT_EQ(engine->tickCount(), 1);

    // The melody goes on from position 0, not from where it stopped. (The
    // decay ticks that fall due meanwhile stay queued on the main thread,
    // so the tick sees the energy of the presses.)
    for (int i = 0; i < 3; ++i) pressKey();
    const float energy = engine->typingEnergy();
    ScriptedRandom fromZero({}, 2), fromBefore({}, 2);
    const auto expected = composer::composeTick(2, energy, 0, 0, fromZero).scaleIndex;
    ASSERT_NE(expected, composer::composeTick(2, energy, 0, scaleIndex, fromBefore).scaleIndex);
    doubles.scheduler.advance(200ms);
    drainMetronome();
    EXPECT_EQ(engine->tickCount(), 2);
    EXPECT_EQ(engine->scaleIndex(), expected);
}

TEST_F(EngineTest, AStoppedEngineIsReleasedWithItsLastOwner) {
    startAndRunSteps();
    engine->stop();
    runMainThread();
    std::weak_ptr<Engine> weak = engine;
    engine.reset();
    EXPECT_TRUE(weak.expired()) << "a timer, the metronome or the key monitor kept the engine";
}

TEST_F(EngineTest, SettingsSurviveAStopAndAStart) {
    engine->setSoundPreset(3);
    engine->setClickPreset(2);
    engine->setClicksEnabled(true);
    engine->setMusicVolume(0.5);
    startAndRunSteps();
    engine->stop();
    runMainThread();
    startAndRunSteps();

    EXPECT_EQ(engine->soundProfile(), 3);
    EXPECT_EQ(engine->clickProfile(), 2);
    EXPECT_TRUE(engine->clicksEnabled());
    EXPECT_EQ(engine->musicVolume(), 0.5f);
    pressKey();
    ASSERT_EQ(events.size(), 1u);  // the listener too
    ASSERT_EQ(activeVoices(voices().clicks()), 1u);
    EXPECT_EQ(voices().clicks()[0].profile, 2);
}

TEST_F(EngineTest, AStopAndAStartSilenceEverySoundingVoiceClicksIncluded) {
    engine->setClicksEnabled(true);
    startAndRunSteps();
    pressKey();
    pressKey();
    engine->triggerNoteWithFrequency(440.0, 0.5f, 10.0, 0, 1.0f, false);
    ASSERT_EQ(activeVoices(voices().clicks()), 2u);
    ASSERT_GE(activeVoices(voices().music()), 1u);

    engine->stop();
    runMainThread();
    // Frozen while stopped: nothing renders them, nothing frees them.
    EXPECT_EQ(activeVoices(voices().clicks()), 2u);
    EXPECT_GE(activeVoices(voices().music()), 1u);

    // Looked at before the new metronome's first tick can add a note.
    ASSERT_EQ(start().outcome, StartResult::Outcome::started);
    EXPECT_EQ(activeVoices(voices().clicks()), 0u);
    EXPECT_EQ(activeVoices(voices().music()), 0u);
    runMainThread();
}

TEST_F(EngineTest, AccessIsAskedForOnlyWhenMissingOnTheMainThreadAndCheckedOnTheSpot) {
    engine->requestKeyboardAccess();  // access is there: nothing to ask
    runMainThread();
    EXPECT_EQ(world().accessRequests, 0);

    world().canObserveKeys = false;
    engine->requestKeyboardAccess();
    EXPECT_EQ(world().accessRequests, 0);  // queued, not run inline
    runMainThread();
    EXPECT_EQ(world().accessRequests, 1);

    for (bool access : {true, false}) {
        world().canObserveKeys = access;
        EXPECT_EQ(engine->canObserveKeys(), access);
    }
}

// ---- Key presses, the decay and the status ----

TEST_F(EngineTest, EachKeyPressRaisesTheEnergyTellsTheStatusAndPlaysAClickWhenClicksAreOn) {
    startAndRunSteps();
    pressKey();
    EXPECT_EQ(activeVoices(voices().clicks()), 0u);

    engine->setClicksEnabled(true);
    engine->setClickPreset(2);
    pressKey();
    ASSERT_EQ(activeVoices(voices().clicks()), 1u);
    const synth::Voice& click = voices().clicks()[0];
    EXPECT_EQ(click.frequency, 0.0);
    EXPECT_EQ(click.amplitude, 0.22f);
    EXPECT_EQ(click.duration, 0.2);
    EXPECT_EQ(click.decayRate, 220.0f);
    EXPECT_EQ(click.profile, 2);
    EXPECT_TRUE(click.isClick);

    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].energy, 0.18000000715255737);
    EXPECT_EQ(events[0].speed, 1.0520000457763672);
    EXPECT_EQ(events[1].energy, static_cast<double>(0.18f + 0.18f));
    EXPECT_EQ(engine->typingEnergy(), 0.18f + 0.18f);
}

TEST_F(EngineTest, AKeyPressWithAFullClickPoolLosesTheClickButNotTheEnergyOrTheStatus) {
    engine->setClicksEnabled(true);
    startAndRunSteps();
    for (int i = 0; i < 16; ++i) engine->triggerNoteWithFrequency(0, 0.22f, 9.0, 0, 220, true);
    pressKey();
    EXPECT_EQ(engine->typingEnergy(), 0.18f);
    EXPECT_EQ(events.size(), 1u);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(voices().clicks()[i].duration, 9.0) << i;
}

TEST_F(EngineTest, ThePoolsAreIndependentSixteenClicksAndSixteenNotesSoundTogether) {
    for (int i = 0; i < 17; ++i) engine->triggerNoteWithFrequency(0, 0.22f, 1.0, 0, 220, true);
    for (int i = 0; i < 16; ++i) engine->triggerNoteWithFrequency(440, 0.2f, 1.0, 0, 6.5f, false);
    EXPECT_EQ(activeVoices(voices().clicks()), 16u);
    EXPECT_EQ(activeVoices(voices().music()), 16u);
    EXPECT_FALSE(voices().music()[15].isClick);
}

// The bars are drawn at the wall clock's time.
TEST_F(EngineTest, TheStatusCarriesTheVisualizerAtTheWallClocksTime) {
    startAndRunSteps();
    doubles.wallClock = 1800000000.125;
    for (int i = 0; i < 6; ++i) pressKey();
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events.back().energy, 1.0);
    EXPECT_EQ(events.back().visualizer, visualizer(true, 1.0f, 1800000000.125));
    EXPECT_EQ(events.back().visualizer, "\u2587  \u2585");
}

TEST_F(EngineTest, WithoutAListenerNothingIsToldButTheEnergyStillMoves) {
    engine->setStatusListener({});
    startAndRunSteps();
    pressKey();
    EXPECT_EQ(engine->typingEnergy(), 0.18f);
    advance(50ms);
    EXPECT_EQ(engine->typingEnergy(), 0.18f * 0.96f);
    EXPECT_TRUE(events.empty());

    engine->setStatusListener([this](const StatusUpdate& status) { events.push_back(status); });
    pressKey();
    EXPECT_EQ(events.size(), 1u);
}

// Through the scheduler, not by calling the tick.
TEST_F(EngineTest, TheDecayTicksEvery50MillisecondsOnTheGridOfTheStartStep) {
    startAndRunSteps();
    for (int i = 0; i < 5; ++i) pressKey();
    const std::size_t presses = events.size();
    advance(420ms);
    ASSERT_EQ(events.size() - presses, 8u);  // at 50, 100, ... 400 ms
    for (std::size_t i = presses; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].energy,
                  static_cast<double>(energyAfterDecay(static_cast<float>(events[i - 1].energy))));
    }
    // A press between two grid points moves no tick: the next is at 450 ms.
    pressKey();
    const std::size_t afterPress = events.size();
    advance(29ms);
    EXPECT_EQ(events.size(), afterPress);
    advance(1ms);
    EXPECT_EQ(events.size(), afterPress + 1);
}

TEST_F(EngineTest, AtRestTheDecayTimerSaysSoOnceThenSleepsUntilAKeyPress) {
    startAndRunSteps();
    advance(250ms);
    ASSERT_EQ(events.size(), 1u) << "one resting status, then nothing";
    EXPECT_EQ(events[0].energy, 0.0);
    EXPECT_EQ(events[0].speed, 0.800000011920929);
    EXPECT_EQ(events[0].visualizer, "    ");

    pressKey();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].energy, 0.18000000715255737);
    advance(250ms);
    ASSERT_EQ(events.size(), 7u) << "the decay runs again after the press, on its grid";
    EXPECT_EQ(events[2].energy, static_cast<double>(0.18f * 0.96f));

    // 71 ticks from 0.18 to rest, said once more, then nothing again.
    advance(71 * 50ms);
    ASSERT_EQ(events.size(), 2u + 71u);
    EXPECT_EQ(events.back().energy, 0.0);
    advance(1s);
    EXPECT_EQ(events.size(), 2u + 71u);
}

TEST_F(EngineTest, AListenerThatArrivesAtRestHearsTheRestOnce) {
    engine->setStatusListener({});
    startAndRunSteps();
    advance(150ms);
    EXPECT_TRUE(events.empty());

    engine->setStatusListener([this](const StatusUpdate& status) { events.push_back(status); });
    advance(200ms);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].energy, 0.0);
    EXPECT_EQ(events[0].visualizer, "    ");
}

// ---- Settings ----

TEST_F(EngineTest, PresetsOutsideTheirRangesAreIgnored) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t value;
        std::int64_t soundAfter;  // the sound preset, starting from 2
        std::int64_t clickAfter;  // the click preset, starting from 2
    } cases[] = {{0, 0, 0},  {3, 3, 3},    {4, 4, 2},   {5, 2, 2},
                 {-1, 2, 2}, {kMin, 2, 2}, {kMax, 2, 2}};
    for (const Case& c : cases) {
        engine->setSoundPreset(2);
        engine->setClickPreset(2);
        engine->setSoundPreset(c.value);
        engine->setClickPreset(c.value);
        EXPECT_EQ(engine->soundProfile(), c.soundAfter) << c.value;
        EXPECT_EQ(engine->clickProfile(), c.clickAfter) << c.value;
    }
}

TEST_F(EngineTest, VolumesAreClampedToZeroToTwoAndReachTheGraphsTwoMixerInputs) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        float after;  // starting from 0.5
    } cases[] = {{0.25, 0.25f},    {2, 2.0f},         {2.5, 2.0f}, {-1, 0.0f}, {0, 0.0f},
                 {infinity, 2.0f}, {-infinity, 0.0f}, {nan, 0.5f}, {1, 1.0f}};
    for (const Case& c : cases) {
        engine->setMusicVolume(0.5);
        engine->setClickVolume(0.5);
        engine->setMusicVolume(c.value);
        engine->setClickVolume(c.value);
        EXPECT_EQ(engine->musicVolume(), c.after) << c.value;
        EXPECT_EQ(engine->clickVolume(), c.after) << c.value;
    }

    // Set before the start, they hold for the new graph; set while it runs,
    // they reach it at once: the music after its reverb, the clicks direct.
    engine->setMusicVolume(0.25);
    engine->setClickVolume(1.5);
    startAndRunSteps();
    const AudioGraph& graph = *engine->graph();
    EXPECT_EQ(graph.reverb().volume(), 0.25f);
    EXPECT_EQ(graph.clickSource().volume(), 1.5f);
    EXPECT_EQ(graph.musicSource().volume(), 1.0f);
    EXPECT_EQ(graph.delay().volume(), 1.0f);
    engine->setMusicVolume(0.75);
    engine->setClickVolume(0);
    EXPECT_EQ(graph.reverb().volume(), 0.75f);
    EXPECT_EQ(graph.clickSource().volume(), 0.0f);
}

// ---- The metronome ----

TEST_F(EngineTest, AMetronomeTickStartsTheComposersNotesInTheMusicPoolWithThePresetOfThatTick) {
    engine->setSoundPreset(3);
    *doubles.random = ScriptedRandom({}, 2);
    startAndRunSteps();
    drainMetronome();  // the first tick, at rest
    engine->triggerNoteWithFrequency(0, 0.22f, 1.0, 0, 220, true);
    for (int i = 0; i < 5; ++i) pressKey();
    const float energy = engine->typingEnergy();
    const std::int64_t scaleIndex = engine->scaleIndex();
    const std::size_t before = activeVoices(voices().music());

    ScriptedRandom same({}, 2);
    const composer::TickPlan plan = composer::composeTick(2, energy, 3, scaleIndex, same);
    ASSERT_GE(plan.noteCount, 2u);
    doubles.scheduler.advance(200ms);
    drainMetronome();
    EXPECT_EQ(engine->tickCount(), 2);
    EXPECT_EQ(engine->scaleIndex(), plan.scaleIndex);
    ASSERT_EQ(activeVoices(voices().music()), before + plan.noteCount);
    for (std::size_t i = 0; i < plan.noteCount; ++i) {
        SCOPED_TRACE(i);
        const synth::Voice& voice = voices().music()[before + i];
        EXPECT_EQ(voice.frequency, plan.notes[i].frequency);
        EXPECT_EQ(voice.amplitude, plan.notes[i].amplitude);
        EXPECT_EQ(voice.profile, 3);
        EXPECT_FALSE(voice.isClick);
    }
    EXPECT_EQ(activeVoices(voices().clicks()), 1u);

    // A later preset leaves the notes sounding as they were.
    engine->setSoundPreset(1);
    EXPECT_EQ(voices().music()[before].profile, 3);
}

// One line marks each stretch of skipped ticks: a line at every tick would
// be five a second for as long as "No Music" is chosen.
TEST_F(EngineTest, TheNoMusicLineIsWrittenOnceWhenSkippingBegins) {
    test::LogCapture log;
    const std::string noMusic =
        "[VarneloManager] metronomeTick: No Music preset active, skipping notes.";
    engine->setSoundPreset(4);
    startAndRunSteps();
    for (int i = 0; i < 5; ++i) pressKey();
    drainMetronome();
    for (int i = 0; i < 9; ++i) {
        doubles.scheduler.advance(200ms);
        drainMetronome();
    }
    EXPECT_EQ(log.lines(), std::vector<std::string>{noMusic});
    EXPECT_EQ(engine->tickCount(), 10);  // the count goes on
    EXPECT_FALSE(voices().music().anyActive());

    engine->setSoundPreset(0);
    doubles.scheduler.advance(200ms);
    drainMetronome();  // plays
    engine->setSoundPreset(4);
    for (int i = 0; i < 2; ++i) {
        doubles.scheduler.advance(200ms);
        drainMetronome();
    }
    EXPECT_EQ(log.lines().size(), 2u);

    engine->stop();  // a new start, still skipping
    runMainThread();
    startAndRunSteps();
    drainMetronome();
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string& line : lines) EXPECT_EQ(line, noMusic);
}

TEST_F(EngineTest, AStoppedMetronomeTickNeitherCountsNorPlays) {
    startAndRunSteps();
    for (int i = 0; i < 5; ++i) pressKey();
    drainMetronome();
    const std::size_t drawn = doubles.random->asked.size();
    const std::size_t notes = activeVoices(voices().music());
    engine->stop();
    doubles.scheduler.advance(200ms);  // before the stop step cancels it
    drainMetronome();
    EXPECT_EQ(engine->tickCount(), 1);
    EXPECT_EQ(activeVoices(voices().music()), notes);
    EXPECT_EQ(doubles.random->asked.size(), drawn);
}

// ---- The graph and the output ----

// An output that writes down what it is told, and whether a voice was
// queued by then.
class ListeningOutput final : public platform::AudioOutput {
  public:
    std::optional<std::string> start(platform::AudioRenderSource&) override { return std::nullopt; }
    void stop() override {}
    void promptSoundComing() override { heard.push_back("coming, " + queued()); }
    void wake(platform::OutputPart part, platform::SoundUrgency urgency) override {
        heard.push_back(
            std::string(urgency == platform::SoundUrgency::prompt ? "prompt" : "relaxed") +
            (part == platform::OutputPart::clicks ? " click, " : " music, ") + queued());
    }

    const Engine* engine = nullptr;
    std::vector<std::string> heard;

  private:
    std::string queued() const {
        const bool any =
            engine->voices().clicks().anyActive() || engine->voices().music().anyActive();
        return any ? "queued" : "not queued";
    }
};

// An output about to change its period is told of a click before the click
// is queued (so that it renders nothing the change would drop) and woken
// once it is; music while nobody types is only woken.
TEST_F(EngineTest, AnOutputHearsOfAClickBeforeItIsQueuedAndIsWokenAfter) {
    auto output = std::make_shared<ListeningOutput>();
    output->engine = engine.get();
    world().output = output;
    engine->setClicksEnabled(true);
    engine->setSoundPreset(4);  // no metronome notes meanwhile
    startAndRunSteps();
    pressKey();
    EXPECT_EQ(output->heard,
              (std::vector<std::string>{"coming, not queued", "prompt click, queued"}));
    engine->stop();
    runMainThread();

    output->heard.clear();
    startAndRunSteps();  // the pools are reset
    drainMetronome();
    output->heard.clear();
    engine->triggerNoteWithFrequency(440.0, 0.3f, 1.5, 2, 2.0f, false);
    EXPECT_EQ(output->heard, (std::vector<std::string>{"relaxed music, queued"}));
}

TEST_F(EngineTest, AStopReleasesTheGraphAndLeavesTheVoicesAlone) {
    startAndRunSteps();
    engine->triggerNoteWithFrequency(440.0, 0.3f, 5.0, 0, 1.0f, false);
    engine->stop();
    EXPECT_EQ(engine->graph(), nullptr);
    EXPECT_EQ(world().outputsStopped, 1);
    EXPECT_TRUE(voices().music().anyActive());
}

}  // namespace
}  // namespace varnelo::engine
