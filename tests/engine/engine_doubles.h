// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Test doubles of the engine's world: a sound device and a key source that
// write down what they saw, and the answer of a promise command. The main
// thread is a private GLib context the test runs by hand, so the test
// decides when the start and stop steps happen; time is a manual
// scheduler's, so the decay timer and the metronome tick when the test
// advances it (the metronome on a real serial queue of its own).

#include <glib.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/engine.h"
#include "engine/promise_reply.h"
#include "platform/core/main_queue.h"
#include "platform/core/serial_queue.h"
#include "platform/keys/key_monitor.h"
#include "tests/composer/scripted_random.h"
#include "tests/support/fake_output.h"
#include "tests/support/main_loop.h"
#include "tests/support/manual_scheduler.h"

namespace varnelo::engine::testing {

// What the doubles saw, shared by every device and monitor of one test.
struct World {
    int outputsStarted = 0;
    int outputsStopped = 0;
    int monitorsStarted = 0;
    int monitorsLive = 0;  // started and not yet stopped or destroyed
    int metronomeQueuesMade = 0;
    int accessRequests = 0;
    std::optional<std::string> nextStartFailure;
    bool canObserveKeys = true;
    platform::KeyMonitor::Handler pressKey;  // the live monitor's handler
    // Replaces the counting device when set.
    std::shared_ptr<platform::AudioOutput> output;
};

// A sound device that counts its starts and stops in `world`, and fails the
// next start with world.nextStartFailure when one is set.
inline std::shared_ptr<platform::AudioOutput> countingOutput(World& world) {
    if (world.output) return world.output;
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
    std::string_view source() const override { return "x11"; }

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

// The engine's world made of the doubles above, and the hands that run it.
class EngineWorld {
  public:
    EngineWorld() = default;
    EngineWorld(const EngineWorld&) = delete;
    EngineWorld& operator=(const EngineWorld&) = delete;
    ~EngineWorld() { g_main_context_unref(context_); }

    EngineDependencies dependencies() {
        EngineDependencies deps;
        deps.wallClock = [this] { return wallClock; };
        deps.random = random;
        deps.audioOutput = [this] { return countingOutput(world); };
        deps.mainQueue = &mainQueue;
        deps.makeMetronomeQueue = [this] {
            auto queue = std::make_shared<platform::SerialQueue>("metronome");
            metronomeQueue_ = queue;
            ++world.metronomeQueuesMade;
            return queue;
        };
        deps.scheduler = &scheduler;
        deps.canObserveKeys = [this] { return world.canObserveKeys; };
        deps.requestKeyboardAccess = [this] { ++world.accessRequests; };
        deps.makeKeyMonitor = [this]() -> std::unique_ptr<platform::KeyMonitor> {
            return std::make_unique<FakeKeyMonitor>(world);
        };
        return deps;
    }

    // Runs every step posted to the main thread so far.
    void runMainThread() {
        bool reached = false;
        mainQueue.post([&] { reached = true; });
        ASSERT_TRUE(test::runUntil(context_, [&] { return reached; }));
    }

    // Waits until the newest metronome queue has run everything posted to
    // it so far, the immediate first tick included.
    void drainMetronome() {
        const auto queue = metronomeQueue_.lock();
        ASSERT_TRUE(queue) << "no metronome queue";
        std::promise<void> done;
        queue->post([&] { done.set_value(); });
        done.get_future().wait();
    }

    // Runs what the main thread has queued, moves time on by `span` and runs
    // the decay ticks that fell due (the metronome's wait on its queue:
    // drainMetronome()).
    void advance(std::chrono::milliseconds span) {
        runMainThread();
        scheduler.advance(span);
        runMainThread();
    }

    // The newest metronome queue, while it lives.
    std::shared_ptr<platform::SerialQueue> metronomeQueue() const { return metronomeQueue_.lock(); }

    World world;
    double wallClock = 0;
    std::shared_ptr<composer::testing::ScriptedRandom> random =
        std::make_shared<composer::testing::ScriptedRandom>();
    test::ManualScheduler scheduler;

  private:
    GMainContext* context_ = g_main_context_new();

  public:
    platform::MainQueue mainQueue{context_};

  private:
    std::weak_ptr<platform::SerialQueue> metronomeQueue_;
};

}  // namespace varnelo::engine::testing
