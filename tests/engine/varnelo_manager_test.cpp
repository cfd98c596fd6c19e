// SPDX-License-Identifier: GPL-3.0-or-later
// The script's module: what the script sees of it (its commands, their
// arguments and promises, its one event), the log lines it writes, and how
// the listener notices let the engine's status through. What the engine
// then does is engine_test's.

#include "engine/varnelo_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/typing_energy.h"
#include "host/detail/module_registry.h"
#include "tests/engine/engine_doubles.h"
#include "tests/support/log_capture.h"

namespace varnelo::engine {
namespace {

using testing::Answer;
using testing::EngineWorld;

struct Delivered {
    std::string name;
    host::Value::Object body;
};

class VarneloManagerTest : public ::testing::Test {
  protected:
    ~VarneloManagerTest() override {
        if (manager) manager->stopEngine();
        doubles.runMainThread();
        manager.reset();
        doubles.runMainThread();
    }

    Answer startEngine() {
        Answer answer;
        manager->startEngine(answer.reply());
        EXPECT_EQ(answer.settled, 1);
        return answer;
    }

    bool engineStatus() {
        Answer answer;
        manager->getEngineStatus(answer.reply());
        EXPECT_EQ(answer.settled, 1);
        EXPECT_FALSE(answer.rejection);
        return answer.value.value_or(false);
    }

    EngineWorld doubles;
    std::vector<Delivered> delivered;
    std::shared_ptr<VarneloManager> manager = std::make_shared<VarneloManager>(
        doubles.dependencies(), [this](std::string_view name, host::Value::Object body) {
            delivered.push_back({std::string(name), std::move(body)});
        });
};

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

TEST_F(VarneloManagerTest, AStartResolvesTrueBeforeTheMainThreadHasRunAndAgainWhileRunning) {
    EXPECT_FALSE(engineStatus());
    const Answer first = startEngine();
    EXPECT_EQ(first.value, std::optional<bool>(true));
    EXPECT_TRUE(engineStatus());  // the start step is still queued
    EXPECT_EQ(doubles.world.monitorsStarted, 0);
    EXPECT_EQ(startEngine().value, std::optional<bool>(true));
    doubles.runMainThread();
    EXPECT_EQ(doubles.world.monitorsStarted, 1);

    manager->stopEngine();
    EXPECT_FALSE(engineStatus());
}

TEST_F(VarneloManagerTest, WithoutKeyboardAccessTheStartIsRejectedWithNoErrorObject) {
    doubles.world.canObserveKeys = false;
    const Answer answer = startEngine();
    ASSERT_TRUE(answer.rejection);
    EXPECT_EQ(answer.rejection->code, "no_permission");
    EXPECT_EQ(answer.rejection->message,
              "Accessibility permission is required for background keyboard tracking.");
    EXPECT_FALSE(answer.rejection->error);
    EXPECT_FALSE(engineStatus());
}

TEST_F(VarneloManagerTest, AFailedOutputIsRejectedWithItsDescriptionAndTheErrorObject) {
    doubles.world.nextStartFailure = "ALSA: Couldn't open audio device: No such file or directory";
    const Answer answer = startEngine();
    ASSERT_TRUE(answer.rejection);
    EXPECT_EQ(answer.rejection->code, "engine_start_failed");
    EXPECT_EQ(answer.rejection->message,
              "Failed to start engine: ALSA: Couldn't open audio device: No such file or "
              "directory");
    ASSERT_TRUE(answer.rejection->error);
    EXPECT_EQ(answer.rejection->error->localizedDescription(),
              "ALSA: Couldn't open audio device: No such file or directory");
    EXPECT_FALSE(engineStatus());
    manager->stopEngine();  // does nothing
    EXPECT_FALSE(engineStatus());
}

TEST_F(VarneloManagerTest, AccessIsCheckedOnTheSpotNeverRejectedAndAskedForFromTheMainThread) {
    for (bool access : {true, false}) {
        doubles.world.canObserveKeys = access;
        Answer answer;
        manager->checkAccessibility(answer.reply());
        EXPECT_EQ(answer.value, std::optional<bool>(access));
        EXPECT_FALSE(answer.rejection);
    }
    manager->requestAccessibility();
    EXPECT_EQ(doubles.world.accessRequests, 0);
    doubles.runMainThread();
    EXPECT_EQ(doubles.world.accessRequests, 1);
}

// The sound preset's command says what it got, whatever it keeps; the click
// preset's says nothing.
TEST_F(VarneloManagerTest, PresetCommandsReachTheEngineAndOnlyTheSoundPresetIsLogged) {
    test::LogCapture log;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (const std::int64_t value : {std::int64_t{3}, std::int64_t{5}, std::int64_t{-1}, kMin}) {
        log.clear();
        manager->setSoundPreset(value);
        manager->setFoleyPreset(value);
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"[VarneloManager] setSoundPreset called with: " +
                                           std::to_string(value)});
    }
    EXPECT_EQ(manager->engine().soundProfile(), 3);
    EXPECT_EQ(manager->engine().clickProfile(), 3);
    manager->setFoleyClicks(true);
    EXPECT_TRUE(manager->engine().clicksEnabled());
}

TEST_F(VarneloManagerTest, VolumeCommandsAreLoggedAsReceivedAndReachTheEngine) {
    test::LogCapture log;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        std::string logged;
        float kept;
    } cases[] = {{0.25, "0.25", 0.25f},   {2.5, "2.5", 2.0f}, {-infinity, "-inf", 0.0f},
                 {infinity, "inf", 2.0f}, {nan, "nan", 2.0f}, {1, "1", 1.0f}};
    for (const Case& c : cases) {
        log.clear();
        manager->setMusicVolume(c.value);
        manager->setClickVolume(c.value);
        EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                   "[VarneloManager] setMusicVolume called with: " + c.logged,
                                   "[VarneloManager] setClickVolume called with: " + c.logged}));
        EXPECT_EQ(manager->engine().musicVolume(), c.kept) << c.logged;
        EXPECT_EQ(manager->engine().clickVolume(), c.kept) << c.logged;
    }
}

// The numbers are 32-bit floats widened: the script sees 0.36000001430511475.
TEST_F(VarneloManagerTest, TheStatusReachesTheScriptOnlyWhileItListens) {
    ASSERT_EQ(startEngine().value, std::optional<bool>(true));
    doubles.runMainThread();
    ASSERT_TRUE(doubles.world.pressKey);
    doubles.world.pressKey();
    EXPECT_TRUE(delivered.empty());

    manager->startObserving();
    doubles.world.pressKey();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].name, "onSpeedUpdate");
    const host::Value::Object expected = {{"speed", 1.3040000200271606},
                                          {"energy", 0.36000001430511475},
                                          {"visualizer", visualizer(true, 0.18f + 0.18f, 0.0)}};
    EXPECT_EQ(delivered[0].body, expected);

    manager->stopObserving();
    doubles.world.pressKey();
    EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(VarneloManagerTest, TheHostsTeardownStopsARunningEngine) {
    ASSERT_EQ(startEngine().value, std::optional<bool>(true));
    doubles.runMainThread();
    manager->invalidate();
    EXPECT_FALSE(engineStatus());
    EXPECT_EQ(doubles.world.outputsStopped, 1);
    doubles.runMainThread();
    EXPECT_EQ(doubles.world.monitorsLive, 0);
}

// The running engine's timers hold the engine, not the module: a module
// dropped while its engine runs stops it, and the steps still queued find
// nobody to tell.
TEST_F(VarneloManagerTest, AModuleDroppedWhileItsEngineRunsStopsItAndIsGone) {
    manager->startObserving();
    ASSERT_EQ(startEngine().value, std::optional<bool>(true));
    std::weak_ptr<VarneloManager> weak = manager;
    manager.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(doubles.world.outputsStopped, 1);
    doubles.runMainThread();  // the start step, then the stop step
    EXPECT_EQ(doubles.world.monitorsLive, 0);
    doubles.advance(std::chrono::milliseconds(100));
    EXPECT_TRUE(delivered.empty());
}

}  // namespace
}  // namespace varnelo::engine
