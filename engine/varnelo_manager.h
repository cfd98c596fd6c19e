#pragma once
// The engine module: every piece of engine state, the eight commands the
// script drives it with, the start and stop of the engine, the status event,
// note triggering and the metronome tick. The energy's arithmetic is in
// engine/typing_energy.h, the graph's recipe in engine/audio_graph.h. It is the
// script's native module "VarneloManager". One instance, made with
// std::make_shared (the metronome holds it weakly).
//
// Threads: the main thread (key presses, the decay timer, status events), the
// command queue (commands, listener notices), the metronome queue (the tick)
// and the audio render thread (the two render callbacks, which touch only the
// voice bank). No lock anywhere: scalar fields are relaxed atomics, voices
// are published through their `active` flags.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "composer/random_source.h"
#include "engine/audio_graph.h"
#include "engine/promise_reply.h"
#include "engine/relaxed_atomic.h"
#include "host/event_emitter.h"
#include "host/promise.h"
#include "platform/audio/audio_output.h"
#include "synth/audio_error.h"
#include "synth/render_types.h"
#include "synth/voice.h"
#include "synth/voice_bank.h"

namespace varnelo::synth {
class AudioEngine;
class AudioSourceNode;
class Reverb;
class Delay;
}  // namespace varnelo::synth

namespace varnelo::platform {
class KeyMonitor;
class Repetition;
class Scheduler;
class SerialQueue;
class TimedExecutor;
}  // namespace varnelo::platform

namespace varnelo::engine {

// The one event the module sends to the script.
inline constexpr std::string_view kStatusEventName = "onSpeedUpdate";

// The body of "onSpeedUpdate". The numbers are 32-bit floats widened for the
// script, so it sees 0.18000000715255737 rather than 0.18.
struct StatusUpdate {
    double speed = 0;        // 1.4 × energy + 0.8, in single precision
    double energy = 0;       // the typing energy
    std::string visualizer;  // four glyphs, UTF-8
};

// The answer "no_permission" carries.
inline constexpr std::string_view kNoPermissionMessage =
    "Accessibility permission is required for background keyboard tracking.";

// What the module needs from the world, injected so tests can advance time,
// script chance and stand in for the devices. Empty members get the
// system's (platform/system.h): its clock, random generator, main queue,
// scheduler, sound device and key source, and the host's event delivery.
struct VarneloManagerDependencies {
    // Hands an event to the script; empty: the host's event delivery.
    // Called on the main thread.
    std::function<void(std::string_view eventName, const StatusUpdate& body)> sendEvent;
    // Wall-clock seconds since 1970-01-01 00:00 UTC, with fractions.
    std::function<double()> wallClock;
    // The composer's draws. Called on the metronome queue.
    std::shared_ptr<composer::RandomSource> random;
    // The output the audio graph plays through: the sound device when
    // empty; a device-less output for offline renders; fakes in tests.
    platform::AudioOutputFactory audioOutput;
    // Seeds the click noise of each graph built, for repeatable renders;
    // when empty each build seeds it from the OS.
    std::optional<std::uint64_t> clickNoiseSeed;

    // The main thread: the start and stop steps are posted to it, and the
    // decay timer and the key monitor run there. Null: the system's main
    // queue (the default main context).
    platform::TimedExecutor* mainQueue = nullptr;
    // Repeats the decay timer on the main thread and the metronome on its
    // queue. Null: the system's, on the queues' own deadlines.
    platform::Scheduler* scheduler = nullptr;
    // Whether key presses made in any application can be observed: the
    // keyboard access that starting needs. Called on the command queue.
    std::function<bool()> canObserveKeys;
    // Tells the user how to grant keyboard access. Called on the main thread.
    std::function<void()> requestKeyboardAccess;
    // Makes a stopped key monitor on the main thread; null when no backend
    // can observe key presses. Called on the main thread at each start step.
    std::function<std::unique_ptr<platform::KeyMonitor>()> makeKeyMonitor;
};

class VarneloManager final : public host::EventEmitterModule {
  public:
    // Thread: main thread. Starts with both pools free, energy 0, profiles 0,
    // clicks off, not running, no listeners, no graph, no timers.
    explicit VarneloManager(VarneloManagerDependencies dependencies = {});
    // Stops the engine first (which does nothing: a running engine's timers
    // and key monitor hold the module, so it can only go while stopped).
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
    // Resolves with isRunning; never rejects.
    void getEngineStatus(const PromiseReply& reply);
    // Clicks on or off, from the next key press on.
    void setFoleyClicks(bool enabled);
    // Logs the value, then keeps it if it is 0..4 (from the next tick on).
    void setSoundPreset(std::int64_t preset);
    // Keeps the value if it is 0..3 (from the next key press on); silent.
    void setFoleyPreset(std::int64_t preset);
    // Log the value, then set the music's or the clicks' level in the mix:
    // 1 as rendered, 0 silent, up to 2; beyond that range the nearest end,
    // and a value that is not a number (NaN) changes nothing. A running
    // graph glides to it over about 10 ms.
    void setMusicVolume(double level);
    void setClickVolume(double level);
    // Running: resolves true and changes nothing. Without keyboard access:
    // rejects "no_permission". Otherwise resets the pools, builds and starts
    // the graph (a failure rejects "engine_start_failed" with the error and
    // leaves the module stopped), resets energy and counters, queues the
    // start step on the main thread and resolves true.
    void startEngine(const PromiseReply& reply);
    // Stopped: does nothing. Otherwise clears isRunning, queues the stop step
    // on the main thread and tears the graph down at once.
    void stopEngine();

    // The same three commands answering the script's promise.
    void checkAccessibility(host::Promise promise);
    void getEngineStatus(host::Promise promise);
    void startEngine(host::Promise promise);

    // ---- The host's side of the module. ----

    std::vector<std::string> supportedEvents() const override;
    // Listener notices: the first listener came, the last one went.
    // Thread: the command queue.
    void startObserving() override;
    void stopObserving() override;
    // The host is going away: stops the engine. Thread: the command queue.
    void invalidate() override;

    // Starts a note in the lowest free slot of the click pool (isClick) or of
    // the music pool; when that pool is full the note is dropped silently.
    // The sound output is told of it: a click, or music while the typing
    // energy is above 0, brings a resting device's short period back; music
    // at rest plays with the long one.
    // Thread: the pool's one producer (main thread for clicks, metronome queue
    // for music). Real-time safe: no (waking a resting device takes a lock).
    void triggerNoteWithFrequency(double frequency, float amplitude, double duration,
                                  std::int64_t profile, float decayRate, bool isClick);

    // Frees every voice of both pools.
    // Thread: the start command, before the graph exists and before the
    // handlers are installed.
    void resetVoicePools();

    // A key press: raises the energy by 0.18 up to 1.0, plays a click when
    // clicks are on, and sends the status event. Does nothing when stopped.
    // Thread: main thread.
    void registerKeyStroke();

    // The 20 Hz decay: energy × 0.96, exactly 0 once below 0.01, then the
    // status event. Does nothing when stopped. At rest (energy exactly 0)
    // once the resting status has been sent, or nobody listens, it sends
    // nothing more and pauses decayTimer; the next key press, or a new
    // listener, resumes it on its grid.
    // Thread: main thread.
    void decayTimerTick();

    // Sends "onSpeedUpdate" while the script listens.
    // Thread: main thread.
    void sendStatusUpdate();

    // One metronome tick: advances the tick counter and starts the notes the
    // composer chose in the music pool. With the "no music" profile it logs
    // once when skipping begins (the first skipped tick after a start or
    // after a tick that was not skipped), not at every tick.
    // Thread: metronome queue.
    void metronomeTick();

    // The render callbacks of the two source nodes, each sharing the voice
    // bank. The click callback seeds its noise from the OS, or from
    // `noiseSeed` for repeatable renders.
    // Thread: any.
    synth::RenderBlock musicRenderCallback();
    synth::RenderBlock clickRenderCallback();
    synth::RenderBlock clickRenderCallback(std::uint64_t noiseSeed);

    // Builds the audio graph by its recipe (engine/audio_graph.h: reverb
    // and delay, music through both, clicks dry), gives it the two volumes
    // and starts its engine. Each new object replaces the one in its field,
    // so the objects of an earlier failed start go. Returns nothing when the
    // engine runs, or the error of the failed start; after a failure the
    // five objects stay stored and nothing renders.
    // Thread: the command queue (the start command), after the voice reset.
    [[nodiscard]] std::shared_ptr<const synth::AudioError> buildAndStartAudioGraph();

    // When an engine is stored: stops it (synchronously, so no render runs
    // afterwards), then clears engine, musicSourceNode, clickSourceNode,
    // reverbNode and delayNode in that order. Otherwise does nothing. The
    // voice pools are not touched.
    // Thread: the command queue (the stop command).
    void tearDownAudioGraph();

    // ---- State, in declaration order. Scalars: get()/set(), relaxed. ----

    // Shared with the render callbacks under the voice protocol: music
    // triggered on the metronome queue, clicks on the main thread.
    const std::shared_ptr<synth::VoiceBank> voices = std::make_shared<synth::VoiceBank>();

    // Written on the command queue; read on every context.
    RelaxedAtomic<bool> isRunning{false};
    // Written on the command queue (listener notices); read on the main thread.
    RelaxedAtomic<bool> hasListeners{false};
    // Written on the command queue; read on the main thread.
    RelaxedAtomic<bool> clicksEnabled{false};
    // Exactly 0 or 0.01..1. Written on the main thread (and by the start
    // command); read on the main thread and the metronome queue.
    RelaxedAtomic<float> typingEnergy{0.0f};

    // The audio graph: set together by the start command, cleared together by
    // the stop command; command queue only.
    std::shared_ptr<synth::AudioEngine> engine;
    std::shared_ptr<synth::AudioSourceNode> musicSourceNode, clickSourceNode;
    std::shared_ptr<synth::Reverb> reverbNode;
    std::shared_ptr<synth::Delay> delayNode;

    // Installed by the start step and removed by the stop step; main thread.
    std::shared_ptr<platform::KeyMonitor> eventMonitor;
    // The 50 ms decay, on the absolute grid of the start step; paused at rest.
    std::unique_ptr<platform::Repetition> decayTimer;
    // A new queue at each start step; kept after the stop step until then.
    std::shared_ptr<platform::SerialQueue> metronomeQueue;
    // The 200 ms metronome on metronomeQueue, its first tick at once.
    std::unique_ptr<platform::Repetition> metronomeTimer;

    // Written on the metronome queue (and reset by the start command).
    RelaxedAtomic<std::int64_t> tickCount{0};
    RelaxedAtomic<std::int64_t> scaleIndex{0};  // 0..9
    // Written on the command queue, which refuses values out of range.
    RelaxedAtomic<std::int64_t> soundProfile{0};  // 0..4; 4 plays no music
    RelaxedAtomic<std::int64_t> clickProfile{0};  // 0..3
    // Written on the command queue; applied to the graph there.
    RelaxedAtomic<float> musicVolume{1.0f};  // 0..2
    RelaxedAtomic<float> clickVolume{1.0f};  // 0..2

  private:
    // The steps the start and stop commands hand to the main thread: install
    // the decay timer, a new metronome and the key monitor; remove them.
    // Thread: main thread.
    void runStartStep();
    void runStopStep();
    // Brings a paused decay timer back. Thread: main thread.
    void resumeDecay();

    // Gives the graph, when there is one, the two volumes.
    // Thread: the command queue.
    void applyVolumes();

    std::shared_ptr<VarneloManager> strongSelf();
    std::weak_ptr<VarneloManager> weakSelf();
    platform::TimedExecutor& mainQueue() const;
    platform::Scheduler& scheduler() const;
    // The five graph fields, for the recipe to fill and clear.
    AudioGraphParts graphParts();

    VarneloManagerDependencies dependencies_;
    // The running engine's output, woken by each queued note; set by a
    // successful start and cleared before the engine stops (command queue),
    // read by the two pools' producers.
    std::atomic<std::shared_ptr<platform::AudioOutput>> soundOutput_;
    // Whether the last status event sent was the resting one (energy 0).
    // Main thread.
    bool restAnnounced_ = false;
    // Whether the last tick skipped its notes for want of music; keeps the
    // "no music" line to one per stretch of skipped ticks. Metronome queue.
    RelaxedAtomic<bool> skippingNoMusic_{false};
};

}  // namespace varnelo::engine
