// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The script's native module "VarneloManager": the commands the script
// drives the engine (engine/engine.h) with, their promises, and the
// "onSpeedUpdate" event that carries the engine's status to the script.
// The module holds no engine state of its own; it converts and forwards.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "engine/promise_reply.h"
#include "host/event_emitter.h"
#include "host/promise.h"
#include "host/value.h"

namespace varnelo::engine {

// The one event the module sends to the script.
inline constexpr std::string_view kStatusEventName = "onSpeedUpdate";

// The answer "no_permission" carries.
inline constexpr std::string_view kNoPermissionMessage =
    "Accessibility permission is required for background keyboard tracking.";

// The body of "onSpeedUpdate": "speed", "energy" and "visualizer".
// Thread: any.
host::Value::Object statusEventBody(const StatusUpdate& status);

// Hands an event to the script. Called on the main thread.
using EventDelivery = std::function<void(std::string_view eventName, host::Value::Object body)>;

class VarneloManager final : public host::EventEmitterModule {
  public:
    // Drives a new engine made of `dependencies` (empty members: the
    // system's), and sends its events through `deliver`, or through the
    // host's event delivery when it is empty.
    // Thread: main thread.
    explicit VarneloManager(EngineDependencies dependencies = {}, EventDelivery deliver = {});
    // Stops the engine first.
    // Thread: whichever drops the last reference.
    ~VarneloManager() override;

    // ---- Commands. Thread: the command queue, one at a time. ----

    // Resolves with whether key presses of every application can be
    // observed; never rejects.
    void checkAccessibility(const PromiseReply& reply);
    // When key presses cannot be observed yet, shows, from the main thread,
    // how to grant keyboard access; with access present it does nothing.
    // The answer comes through a later checkAccessibility or startEngine.
    void requestAccessibility();
    // Resolves with whether the engine runs; never rejects.
    void getEngineStatus(const PromiseReply& reply);
    // Clicks on or off, from the next key press on.
    void setFoleyClicks(bool enabled);
    // Logs the value, then keeps it if it is 0..4 (from the next tick on).
    void setSoundPreset(std::int64_t preset);
    // Keeps the value if it is 0..3 (from the next key press on); silent.
    void setFoleyPreset(std::int64_t preset);
    // Log the value, then set the music's or the clicks' level in the mix
    // (Engine::setMusicVolume).
    void setMusicVolume(double level);
    void setClickVolume(double level);
    // Running: resolves true. Without keyboard access: rejects
    // "no_permission". A failed output rejects "engine_start_failed" with
    // the error. Otherwise resolves true once the engine runs, before the
    // main thread has installed its timers and key monitor.
    void startEngine(const PromiseReply& reply);
    // Stops the engine; stopped, does nothing.
    void stopEngine();

    // The same three commands answering the script's promise.
    void checkAccessibility(host::Promise promise);
    void getEngineStatus(host::Promise promise);
    void startEngine(host::Promise promise);

    // ---- The host's side of the module. ----

    std::vector<std::string> supportedEvents() const override;
    // Listener notices: the first listener came, the last one went; the
    // engine's status reaches the script only in between.
    // Thread: the command queue.
    void startObserving() override;
    void stopObserving() override;
    // The host is going away: stops the engine. Thread: the command queue.
    void invalidate() override;

    // The engine it drives, for looking at.
    // Thread: any (as each accessor of Engine says).
    const Engine& engine() const { return *engine_; }

  private:
    // Thread: main thread.
    void sendStatus(const StatusUpdate& status);

    const std::shared_ptr<Engine> engine_;
    EventDelivery deliver_;
};

}  // namespace varnelo::engine
