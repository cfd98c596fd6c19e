// Starting and stopping the real module, with test doubles for the sound
// device and the key source. The main thread is a private GLib context that
// the test runs by hand, so the test decides when the start and stop steps
// happen; time is a manual scheduler's, so the decay timer and the metronome
// tick when the test advances it (the metronome on its real queue).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "composer/metronome_tick.h"
#include "engine/varnelo_manager.h"
#include "host/detail/module_registry.h"
#include "platform/core/log.h"
#include "platform/core/main_queue.h"
#include "platform/core/serial_queue.h"
#include "platform/keys/key_monitor.h"
#include "synth/audio_engine.h"
#include "synth/audio_source_node.h"
#include "synth/delay.h"
#include "synth/reverb.h"
#include "tests/composer/scripted_random.h"
#include "tests/support/fake_output.h"
#include "tests/support/manual_scheduler.h"

namespace varnelo::engine {
namespace {

using composer::testing::ScriptedRandom;
using namespace std::chrono_literals;

// What the doubles saw, shared by every device and monitor of one test.
struct World {
    int outputsStarted = 0;
    int outputsStopped = 0;
    int monitorsStarted = 0;
    int monitorsLive = 0;  // started and not yet stopped or destroyed
    int accessRequests = 0;
    std::optional<std::string> nextStartFailure;
    bool canObserveKeys = true;
    platform::KeyMonitor::Handler pressKey;  // the live monitor's handler
};

// A sound device that counts its starts and stops in `world`, and fails the
// next start with world.nextStartFailure when one is set.
std::shared_ptr<test::FakeOutput> countingOutput(World& world) {
    return std::make_shared<test::FakeOutput>(
        [&world] { return std::exchange(world.nextStartFailure, std::nullopt); },
        [&world](std::string_view event) {
            if (event == "started") ++world.outputsStarted;
            if (event == "stopped") ++world.outputsStopped;
        });
}

class FakeKeyMonitor final : public platform::KeyMonitor {
  public:
    explicit FakeKeyMonitor(World& world) : world_(world) {}
    ~FakeKeyMonitor() override { stop(); }
    bool start(Handler handler) override {
        if (!live_) ++world_.monitorsLive;
        live_ = true;
        ++world_.monitorsStarted;
        world_.pressKey = std::move(handler);
        return true;
    }
    void stop() override {
        if (!live_) return;
        live_ = false;
        --world_.monitorsLive;
        world_.pressKey = nullptr;
    }
    platform::KeySource source() const override { return platform::KeySource::X11; }

  private:
    World& world_;
    bool live_ = false;
};

struct Rejection {
    std::string code;
    std::string message;
    std::shared_ptr<const synth::AudioError> error;
};

// The answer of one promise command.
struct Answer {
    int settled = 0;
    std::optional<bool> value;
    std::optional<Rejection> rejection;

    PromiseReply reply() {
        return {[this](bool v) {
                    ++settled;
                    value = v;
                },
                [this](const std::string& code, const std::string& message,
                       std::shared_ptr<const synth::AudioError> error) {
                    ++settled;
                    rejection = Rejection{code, message, std::move(error)};
                }};
    }
};

class EngineLifecycle : public ::testing::Test {
  protected:
    EngineLifecycle() {
        VarneloManagerDependencies deps;
        deps.sendEvent = [this](std::string_view, const StatusUpdate& body) {
            events.push_back(body);
        };
        deps.random = random;
        deps.audioOutput = [this] { return countingOutput(world); };
        deps.mainQueue = &mainQueue;
        deps.scheduler = &scheduler;
        deps.canObserveKeys = [this] { return world.canObserveKeys; };
        deps.requestKeyboardAccess = [this] { ++world.accessRequests; };
        deps.makeKeyMonitor = [this]() -> std::unique_ptr<platform::KeyMonitor> {
            return std::make_unique<FakeKeyMonitor>(world);
        };
        manager = std::make_shared<VarneloManager>(std::move(deps));
        manager->hasListeners.set(true);
    }

    ~EngineLifecycle() override {
        // Leave the module stopped and its steps run, as the host would.
        if (manager) manager->stopEngine();
        runMainThread();
        manager.reset();
        runMainThread();
        g_main_context_unref(context);
    }

    // Runs every step posted to the main thread so far.
    void runMainThread() {
        bool reached = false;
        mainQueue.post([&] { reached = true; });
        while (!reached) g_main_context_iteration(context, TRUE);
    }

    // Waits until the metronome queue has run everything posted to it so
    // far, the immediate first tick included.
    void drainMetronome() {
        ASSERT_TRUE(manager->metronomeQueue);
        std::promise<void> done;
        manager->metronomeQueue->post([&] { done.set_value(); });
        done.get_future().wait();
    }

    Answer start() {
        Answer answer;
        manager->startEngine(answer.reply());
        EXPECT_EQ(answer.settled, 1);
        return answer;
    }

    void startAndRunSteps() {
        ASSERT_EQ(start().value, std::optional<bool>(true));
        runMainThread();
    }

    bool engineStatus() {
        Answer answer;
        manager->getEngineStatus(answer.reply());
        EXPECT_EQ(answer.settled, 1);
        return answer.value.value_or(false);
    }

    std::size_t activeVoices(const synth::VoicePool& pool) const {
        std::size_t n = 0;
        for (std::size_t i = 0; i < pool.size(); ++i) n += pool[i].active.load();
        return n;
    }

    bool decayTimerInstalled() const { return manager->decayTimer != nullptr; }

    // Runs what the main thread has queued, moves time on by `span` and runs
    // the decay ticks that fell due (the metronome's wait on its queue:
    // drainMetronome()).
    void advance(std::chrono::milliseconds span) {
        runMainThread();
        scheduler.advance(span);
        runMainThread();
    }

    // Nothing of the start step is left behind.
    void expectNothingInstalled() {
        EXPECT_FALSE(manager->decayTimer);
        EXPECT_FALSE(manager->metronomeTimer);
        EXPECT_FALSE(manager->eventMonitor);
        EXPECT_EQ(world.monitorsLive, 0);
    }

    // Exactly one decay timer, one metronome and one key monitor.
    void expectOneOfEach() {
        EXPECT_TRUE(decayTimerInstalled());
        EXPECT_TRUE(manager->metronomeTimer);
        EXPECT_TRUE(manager->eventMonitor);
        EXPECT_EQ(world.monitorsLive, 1);
    }

    GMainContext* context = g_main_context_new();
    platform::MainQueue mainQueue{context};
    test::ManualScheduler scheduler;
    World world;
    std::shared_ptr<ScriptedRandom> random = std::make_shared<ScriptedRandom>();
    std::vector<StatusUpdate> events;
    std::shared_ptr<VarneloManager> manager;
};

TEST_F(EngineLifecycle, AStartResolvesBeforeTheMainThreadInstallsAnything) {
    const Answer answer = start();
    EXPECT_EQ(answer.value, std::optional<bool>(true));
    EXPECT_TRUE(engineStatus());
    EXPECT_TRUE(manager->engine && manager->musicSourceNode && manager->clickSourceNode &&
                manager->reverbNode && manager->delayNode);
    EXPECT_EQ(world.outputsStarted, 1);
    expectNothingInstalled();  // the start step is still queued

    runMainThread();
    expectOneOfEach();
    EXPECT_EQ(world.monitorsStarted, 1);
}

TEST_F(EngineLifecycle, EachKeyPressCountsOnceAndPlaysAClickWhenClicksAreOn) {
    manager->setFoleyClicks(true);
    startAndRunSteps();
    ASSERT_TRUE(world.pressKey);
    world.pressKey();
    world.pressKey();
    EXPECT_EQ(manager->typingEnergy.get(), 0.18f + 0.18f);
    EXPECT_EQ(activeVoices(manager->voices->clicks()), 2u);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].energy, 0.18000000715255737);
}

TEST_F(EngineLifecycle, StartingARunningEngineResolvesTrueAndChangesNothing) {
    manager->setFoleyClicks(true);
    startAndRunSteps();
    world.pressKey();
    drainMetronome();
    manager->scaleIndex.set(6);
    const synth::AudioEngine* engine = manager->engine.get();
    const platform::Repetition* decay = manager->decayTimer.get();

    EXPECT_EQ(start().value, std::optional<bool>(true));
    EXPECT_EQ(manager->typingEnergy.get(), 0.18f);
    EXPECT_EQ(manager->tickCount.get(), 1);
    EXPECT_EQ(manager->scaleIndex.get(), 6);
    EXPECT_EQ(activeVoices(manager->voices->clicks()), 1u);
    EXPECT_EQ(manager->engine.get(), engine);

    runMainThread();  // no second start step was queued
    EXPECT_EQ(manager->decayTimer.get(), decay);
    EXPECT_EQ(scheduler.liveRepetitions(), 2u);
    EXPECT_EQ(world.outputsStarted, 1);
    EXPECT_EQ(world.monitorsStarted, 1);
}

TEST_F(EngineLifecycle, WithoutKeyboardAccessTheStartIsRefusedAndNothingChanges) {
    manager->triggerNoteWithFrequency(440.0, 0.5f, 1.0, 0, 3.0f, false);
    manager->triggerNoteWithFrequency(0.0, 0.2f, 0.2, 0, 220.0f, true);
    manager->typingEnergy.set(0.5f);
    world.canObserveKeys = false;

    const Answer answer = start();
    ASSERT_TRUE(answer.rejection);
    EXPECT_EQ(answer.rejection->code, "no_permission");
    EXPECT_EQ(answer.rejection->message,
              "Accessibility permission is required for background keyboard tracking.");
    EXPECT_FALSE(answer.rejection->error);
    EXPECT_EQ(activeVoices(manager->voices->music()), 1u);  // no pool reset
    EXPECT_EQ(activeVoices(manager->voices->clicks()), 1u);
    EXPECT_EQ(manager->typingEnergy.get(), 0.5f);
    EXPECT_FALSE(manager->engine);
    EXPECT_FALSE(engineStatus());
    runMainThread();
    expectNothingInstalled();
    EXPECT_EQ(world.monitorsStarted, 0);
}

TEST_F(EngineLifecycle, AFailedDeviceStartIsReportedWithItsErrorAndLeavesTheEngineStopped) {
    manager->triggerNoteWithFrequency(440.0, 0.5f, 1.0, 0, 3.0f, false);
    manager->typingEnergy.set(0.5f);
    manager->tickCount.set(9);
    manager->scaleIndex.set(4);
    world.nextStartFailure = "ALSA: Couldn't open audio device: No such file or directory";

    const Answer answer = start();
    ASSERT_TRUE(answer.rejection);
    EXPECT_EQ(answer.rejection->code, "engine_start_failed");
    EXPECT_EQ(answer.rejection->message,
              "Failed to start engine: ALSA: Couldn't open audio device: No such file or "
              "directory");
    ASSERT_TRUE(answer.rejection->error);
    EXPECT_EQ(answer.rejection->error->localizedDescription(),
              "ALSA: Couldn't open audio device: No such file or directory");
    EXPECT_FALSE(engineStatus());
    EXPECT_EQ(activeVoices(manager->voices->music()), 0u);  // the pools were reset
    EXPECT_EQ(manager->typingEnergy.get(), 0.5f);
    EXPECT_EQ(manager->tickCount.get(), 9);
    EXPECT_EQ(manager->scaleIndex.get(), 4);

    // The unstarted graph stays; a stop does not touch it.
    const synth::AudioEngine* failed = manager->engine.get();
    ASSERT_TRUE(failed);
    manager->stopEngine();
    runMainThread();
    EXPECT_EQ(manager->engine.get(), failed);
    EXPECT_TRUE(manager->musicSourceNode && manager->delayNode);
    expectNothingInstalled();

    // The next start replaces it with a running one.
    startAndRunSteps();
    EXPECT_NE(manager->engine.get(), failed);
    EXPECT_EQ(world.outputsStarted, 1);
    expectOneOfEach();
}

TEST_F(EngineLifecycle, StoppingTwiceTearsDownOnce) {
    startAndRunSteps();
    manager->stopEngine();
    manager->stopEngine();
    EXPECT_FALSE(engineStatus());
    EXPECT_FALSE(manager->engine || manager->musicSourceNode || manager->clickSourceNode ||
                 manager->reverbNode || manager->delayNode);
    EXPECT_EQ(world.outputsStopped, 1);
    runMainThread();
    expectNothingInstalled();
    EXPECT_TRUE(manager->metronomeQueue);  // kept until the next start
}

TEST_F(EngineLifecycle, AStopBeforeTheStartStepLeavesNothingBehindAndNothingHappens) {
    ASSERT_EQ(start().value, std::optional<bool>(true));
    manager->stopEngine();
    runMainThread();  // start step, then stop step
    expectNothingInstalled();
    EXPECT_EQ(world.monitorsStarted, 1);
    drainMetronome();
    EXPECT_EQ(manager->tickCount.get(), 0);  // its immediate tick saw the stop
    EXPECT_EQ(manager->typingEnergy.get(), 0.0f);
}

TEST_F(EngineLifecycle, HandlersDoNothingBetweenTheStopAndTheStopStep) {
    startAndRunSteps();
    drainMetronome();
    world.pressKey();
    const std::size_t eventsBefore = events.size();
    auto pressKey = world.pressKey;
    // A decay tick falls due and waits on the main thread; the stop comes;
    // then the metronome's next tick falls due. Both run with the stop step
    // still to come.
    scheduler.advance(50ms);
    manager->stopEngine();
    scheduler.advance(150ms);
    pressKey();  // still installed, but stopped
    drainMetronome();
    runMainThread();  // the decay tick, then the stop step
    EXPECT_EQ(manager->typingEnergy.get(), 0.18f);
    EXPECT_EQ(manager->tickCount.get(), 1);
    EXPECT_EQ(events.size(), eventsBefore);
    expectNothingInstalled();
}

TEST_F(EngineLifecycle, AStartRightAfterAStopEndsWithExactlyOneOfEach) {
    startAndRunSteps();
    drainMetronome();
    const auto oldQueue = manager->metronomeQueue;

    manager->stopEngine();
    EXPECT_EQ(start().value, std::optional<bool>(true));  // before the stop step
    runMainThread();

    expectOneOfEach();
    EXPECT_EQ(world.monitorsStarted, 2);
    EXPECT_EQ(scheduler.liveRepetitions(), 2u);  // the old decay and metronome went
    EXPECT_NE(manager->metronomeQueue, oldQueue);
    drainMetronome();
    EXPECT_EQ(manager->tickCount.get(), 1);  // the new metronome's first tick only
    EXPECT_EQ(world.outputsStarted, 2);
    EXPECT_EQ(world.outputsStopped, 1);
}

TEST_F(EngineLifecycle, ARestartBeginsAtZeroEnergyTickOneAndTheFirstScalePosition) {
    startAndRunSteps();
    for (int i = 0; i < 4; ++i) world.pressKey();
    drainMetronome();
    manager->scaleIndex.set(7);
    manager->stopEngine();
    runMainThread();
    // Frozen while stopped.
    EXPECT_EQ(manager->typingEnergy.get(), 0.18f + 0.18f + 0.18f + 0.18f);
    EXPECT_EQ(manager->scaleIndex.get(), 7);

    ASSERT_EQ(start().value, std::optional<bool>(true));
    EXPECT_EQ(manager->typingEnergy.get(), 0.0f);
    EXPECT_EQ(manager->tickCount.get(), 0);
    EXPECT_EQ(manager->scaleIndex.get(), 0);
    runMainThread();
    drainMetronome();
    EXPECT_EQ(manager->tickCount.get(), 1);

    // The melody goes on from position 0: the next tick moves from 0, not
    // from 7. (The decay ticks that fall due meanwhile stay queued on the
    // main thread, so the tick sees the energy of the presses.)
    for (int i = 0; i < 3; ++i) world.pressKey();
    const float energy = manager->typingEnergy.get();
    ScriptedRandom fromZero, fromSeven;
    const auto expected = composer::composeTick(2, energy, 0, 0, fromZero).scaleIndex;
    ASSERT_NE(expected, composer::composeTick(2, energy, 0, 7, fromSeven).scaleIndex);
    scheduler.advance(200ms);
    drainMetronome();
    EXPECT_EQ(manager->tickCount.get(), 2);
    EXPECT_EQ(manager->scaleIndex.get(), expected);
}

TEST_F(EngineLifecycle, AStoppedModuleIsReleasedWithItsLastOwner) {
    startAndRunSteps();
    manager->stopEngine();
    runMainThread();
    std::weak_ptr<VarneloManager> weak = manager;
    manager.reset();
    EXPECT_TRUE(weak.expired()) << "a timer, the metronome or the key monitor kept the module";
}

TEST_F(EngineLifecycle, TheHostsTeardownStopsARunningEngine) {
    startAndRunSteps();
    manager->invalidate();
    EXPECT_FALSE(engineStatus());
    EXPECT_EQ(world.outputsStopped, 1);
    runMainThread();
    expectNothingInstalled();
}

TEST_F(EngineLifecycle, ListenerNoticesSwitchTheStatusEvents) {
    manager->stopObserving();
    startAndRunSteps();
    world.pressKey();
    EXPECT_TRUE(events.empty());
    manager->startObserving();
    world.pressKey();
    EXPECT_EQ(events.size(), 1u);
}

// Through the scheduler, not by calling the tick.
TEST_F(EngineLifecycle, TheDecayTicksEvery50MillisecondsOnTheGridOfTheStartStep) {
    startAndRunSteps();
    for (int i = 0; i < 5; ++i) world.pressKey();
    const std::size_t presses = events.size();
    advance(420ms);
    ASSERT_EQ(events.size() - presses, 8u);  // at 50, 100, ... 400 ms
    for (std::size_t i = presses; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].energy,
                  static_cast<double>(static_cast<float>(events[i - 1].energy) * 0.96f));
    }
    // A press between two grid points moves no tick: the next is at 450 ms.
    world.pressKey();
    const std::size_t afterPress = events.size();
    advance(29ms);
    EXPECT_EQ(events.size(), afterPress);
    advance(1ms);
    EXPECT_EQ(events.size(), afterPress + 1);
}

TEST_F(EngineLifecycle, AtRestTheDecayTimerSaysSoOnceThenSleepsUntilAKeyPress) {
    startAndRunSteps();
    advance(250ms);
    ASSERT_EQ(events.size(), 1u) << "one resting event, then nothing";
    EXPECT_EQ(events[0].energy, 0.0);
    EXPECT_EQ(events[0].speed, 0.800000011920929);
    ASSERT_TRUE(manager->decayTimer);
    EXPECT_TRUE(manager->decayTimer->paused());

    world.pressKey();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].energy, 0.18000000715255737);
    EXPECT_FALSE(manager->decayTimer->paused());
    advance(250ms);
    ASSERT_EQ(events.size(), 7u) << "the decay runs again after the press, on its grid";
    EXPECT_EQ(events[2].energy, static_cast<double>(0.18f * 0.96f));
}

TEST_F(EngineLifecycle, AListenerThatArrivesAtRestHearsTheRestOnce) {
    manager->stopObserving();
    startAndRunSteps();
    advance(150ms);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(manager->decayTimer->paused());

    manager->startObserving();
    advance(200ms);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].energy, 0.0);
    EXPECT_EQ(events[0].visualizer, "    ");
}

TEST_F(EngineLifecycle, PresetsClicksAndListenersSurviveAStopAndAStart) {
    manager->setSoundPreset(3);
    manager->setFoleyPreset(2);
    manager->setFoleyClicks(true);
    startAndRunSteps();
    manager->stopEngine();
    runMainThread();
    startAndRunSteps();

    EXPECT_EQ(manager->soundProfile.get(), 3);
    EXPECT_EQ(manager->clickProfile.get(), 2);
    EXPECT_TRUE(manager->clicksEnabled.get());
    EXPECT_TRUE(manager->hasListeners.get());
    world.pressKey();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(activeVoices(manager->voices->clicks()), 1u);
    EXPECT_EQ(manager->voices->clicks()[0].profile, 2);
}

TEST_F(EngineLifecycle, AStopAndAStartSilenceEverySoundingVoiceClicksIncluded) {
    manager->setFoleyClicks(true);
    startAndRunSteps();
    world.pressKey();
    world.pressKey();
    manager->triggerNoteWithFrequency(440.0, 0.5f, 10.0, 0, 1.0f, false);
    ASSERT_EQ(activeVoices(manager->voices->clicks()), 2u);
    ASSERT_GE(activeVoices(manager->voices->music()), 1u);

    manager->stopEngine();
    runMainThread();
    // Frozen while stopped: nothing renders them, nothing frees them.
    EXPECT_EQ(activeVoices(manager->voices->clicks()), 2u);

    // Looked at before the new metronome's first tick can add a note.
    ASSERT_EQ(start().value, std::optional<bool>(true));
    EXPECT_EQ(activeVoices(manager->voices->clicks()), 0u);
    EXPECT_EQ(activeVoices(manager->voices->music()), 0u);
    runMainThread();
}

TEST_F(EngineLifecycle, AccessIsAskedForOnlyWhenMissingOnTheMainThreadAndCheckedOnTheSpot) {
    manager->requestAccessibility();  // access is there: nothing to ask
    runMainThread();
    EXPECT_EQ(world.accessRequests, 0);

    world.canObserveKeys = false;
    manager->requestAccessibility();
    EXPECT_EQ(world.accessRequests, 0);  // queued, not run inline
    runMainThread();
    EXPECT_EQ(world.accessRequests, 1);

    for (bool access : {true, false}) {
        world.canObserveKeys = access;
        Answer answer;
        manager->checkAccessibility(answer.reply());
        EXPECT_EQ(answer.value, std::optional<bool>(access));
        EXPECT_FALSE(answer.rejection);
    }
}

TEST_F(EngineLifecycle, PresetsOutsideTheirRangesAreIgnored) {
    std::vector<std::string> lines;
    platform::setLogSinkForTesting([&](std::string_view line) { lines.emplace_back(line); });
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t value;
        std::int64_t soundAfter;  // soundProfile, starting from 2
        std::int64_t clickAfter;  // clickProfile, starting from 2
    } cases[] = {{0, 0, 0},  {3, 3, 3},    {4, 4, 2},   {5, 2, 2},
                 {-1, 2, 2}, {kMin, 2, 2}, {kMax, 2, 2}};
    for (const Case& c : cases) {
        manager->soundProfile.set(2);
        manager->clickProfile.set(2);
        lines.clear();
        manager->setSoundPreset(c.value);
        manager->setFoleyPreset(c.value);
        EXPECT_EQ(manager->soundProfile.get(), c.soundAfter) << c.value;
        EXPECT_EQ(manager->clickProfile.get(), c.clickAfter) << c.value;
        // One line, from the sound preset only, whatever the value.
        ASSERT_EQ(lines.size(), 1u) << c.value;
        EXPECT_EQ(lines[0],
                  "[VarneloManager] setSoundPreset called with: " + std::to_string(c.value));
    }
    platform::setLogSinkForTesting({});
}

TEST_F(EngineLifecycle, VolumesAreLoggedClampedToZeroToTwoAndReachTheGraphsTwoMixerInputs) {
    std::vector<std::string> lines;
    platform::setLogSinkForTesting([&](std::string_view line) { lines.emplace_back(line); });
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        float after;  // starting from 0.5
        std::string logged;
    } cases[] = {{0.25, 0.25f, "0.25"},     {2, 2.0f, "2"},     {2.5, 2.0f, "2.5"},
                 {-1, 0.0f, "-1"},          {0, 0.0f, "0"},     {infinity, 2.0f, "inf"},
                 {-infinity, 0.0f, "-inf"}, {nan, 0.5f, "nan"}, {1, 1.0f, "1"}};
    for (const Case& c : cases) {
        manager->musicVolume.set(0.5f);
        manager->clickVolume.set(0.5f);
        lines.clear();
        manager->setMusicVolume(c.value);
        manager->setClickVolume(c.value);
        EXPECT_EQ(manager->musicVolume.get(), c.after) << c.value;
        EXPECT_EQ(manager->clickVolume.get(), c.after) << c.value;
        EXPECT_EQ(lines, (std::vector<std::string>{
                             "[VarneloManager] setMusicVolume called with: " + c.logged,
                             "[VarneloManager] setClickVolume called with: " + c.logged}));
    }
    platform::setLogSinkForTesting({});

    // Set before the start, they hold for the new graph; set while it runs,
    // they reach it at once: the music after its reverb, the clicks direct.
    manager->setMusicVolume(0.25);
    manager->setClickVolume(1.5);
    ASSERT_EQ(manager->buildAndStartAudioGraph(), nullptr);
    EXPECT_EQ(manager->reverbNode->volume(), 0.25f);
    EXPECT_EQ(manager->clickSourceNode->volume(), 1.5f);
    EXPECT_EQ(manager->musicSourceNode->volume(), 1.0f);
    EXPECT_EQ(manager->delayNode->volume(), 1.0f);
    manager->setMusicVolume(0.75);
    manager->setClickVolume(0);
    EXPECT_EQ(manager->reverbNode->volume(), 0.75f);
    EXPECT_EQ(manager->clickSourceNode->volume(), 0.0f);
    manager->tearDownAudioGraph();
}

TEST(VarneloManagerModule, TheScriptSeesItsCommandsAndOneEventOfAMainThreadModule) {
    const host::ModuleClass* registered = nullptr;
    for (const auto& cls : host::registeredModuleClasses()) {
        if (cls.name == "VarneloManager") registered = &cls;
    }
    ASSERT_NE(registered, nullptr);
    EXPECT_EQ(registered->setup, host::MainThreadSetup::required);

    using host::ArgumentType;
    struct Expected {
        std::vector<ArgumentType> arguments;
        bool returnsPromise;
    };
    const std::map<std::string, Expected> expected = {
        {"checkAccessibility", {{}, true}},
        {"requestAccessibility", {{}, false}},
        {"getEngineStatus", {{}, true}},
        {"setFoleyClicks", {{ArgumentType::Bool}, false}},
        {"setSoundPreset", {{ArgumentType::Int64}, false}},
        {"setFoleyPreset", {{ArgumentType::Int64}, false}},
        {"startEngine", {{}, true}},
        {"stopEngine", {{}, false}},
        {"setMusicVolume", {{ArgumentType::Double}, false}},
        {"setClickVolume", {{ArgumentType::Double}, false}},
    };
    const auto manager = std::make_shared<VarneloManager>();
    std::map<std::string, Expected> exported;
    for (const auto& command : manager->commands()) {
        // Past its own: the two the event emitter base adds for listeners.
        if (command.name == "addListener" || command.name == "removeListeners") continue;
        exported[command.name] = {command.arguments, command.returnsPromise};
    }
    ASSERT_EQ(exported.size(), expected.size());
    for (const auto& [name, want] : expected) {
        ASSERT_TRUE(exported.count(name)) << name;
        EXPECT_EQ(exported[name].arguments, want.arguments) << name;
        EXPECT_EQ(exported[name].returnsPromise, want.returnsPromise) << name;
    }
    EXPECT_EQ(manager->supportedEvents(), std::vector<std::string>{"onSpeedUpdate"});
}

}  // namespace
}  // namespace varnelo::engine
