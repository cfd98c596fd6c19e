// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The typing engine: the voice bank, the typing energy and its decay, the
// status it reports, the metronome and its notes, and the audio graph they
// play through, started and stopped as one. The script's module
// (engine/varnelo_manager.h) drives it; the offline renderer and the tests
// drive it the same way, with their own clocks and devices. The energy's
// arithmetic is in engine/typing_energy.h, the graph's recipe in
// engine/audio_graph.h. Made with std::make_shared: its timers and queued
// steps hold it while it runs.
//
// Threads: the command queue (start, stop, the setters), the main thread
// (the start and stop steps, key presses, the decay timer, status), the
// metronome queue (the tick) and the audio render thread (the two render
// callbacks, which touch only the voice bank). No lock anywhere: scalar
// state is relaxed atomics, voices are published through their `active`
// flags.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "composer/random_source.h"
#include "engine/audio_graph.h"
#include "engine/relaxed_atomic.h"
#include "platform/audio/audio_output.h"
#include "platform/core/executor.h"
#include "synth/audio_error.h"
#include "synth/voice_bank.h"

namespace varnelo::platform {
class KeyMonitor;
class Repetition;
class Scheduler;
}  // namespace varnelo::platform

namespace varnelo::engine {

// What the status listener is told: the typing energy and what follows from
// it. The numbers are 32-bit floats widened, so a listener sees
// 0.18000000715255737 rather than 0.18.
struct StatusUpdate {
    double speed = 0;        // 1.4 × energy + 0.8, in single precision
    double energy = 0;       // the typing energy
    std::string visualizer;  // four glyphs, UTF-8
};

// Told of the status after each key press and each decay tick (at rest,
// once). Called on the main thread.
using StatusListener = std::function<void(const StatusUpdate& status)>;

// What the engine needs from the world, injected so tests and the offline
// renderer can advance time, script chance and stand in for the devices.
// Empty members get the system's (platform/system.h): its clock, random
// generator, main queue, scheduler, sound device and key source.
struct EngineDependencies {
    // Wall-clock seconds since 1970-01-01 00:00 UTC, with fractions.
    // Called on the main thread.
    std::function<double()> wallClock;
    // The composer's draws. Called on the metronome queue.
    std::shared_ptr<composer::RandomSource> random;
    // The output the audio graph plays through: the sound device when
    // empty; a device-less output for offline renders; fakes in tests.
    // Called on the command queue at each start.
    platform::AudioOutputFactory audioOutput;

    // The main thread: the start and stop steps are posted to it, and the
    // decay timer and the key monitor run there. Null: the system's main
    // queue (the default main context).
    platform::TimedExecutor* mainQueue = nullptr;
    // Makes the metronome's serial queue, a new one at each start step.
    // Empty: a serial queue with a thread of its own. Called on the main
    // thread.
    std::function<std::shared_ptr<platform::TimedExecutor>()> makeMetronomeQueue;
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

// How one start builds its graph.
struct StartOptions {
    // Seeds the click noise, for repeatable renders; none: seeded from the
    // OS.
    std::optional<std::uint64_t> clickNoiseSeed;
};

// How a start ended.
struct StartResult {
    enum class Outcome {
        started,           // stopped before; now running
        alreadyRunning,    // nothing changed
        noKeyboardAccess,  // refused; nothing changed
        outputFailed,      // the graph did not start; still stopped
    };
    Outcome outcome = Outcome::started;
    // Why the output did not start (outputFailed only).
    std::shared_ptr<const synth::AudioError> error;

    // Whether the engine runs now.
    bool running() const {
        return outcome == Outcome::started || outcome == Outcome::alreadyRunning;
    }
};

class Engine final : public std::enable_shared_from_this<Engine> {
  public:
    // Both pools free, energy 0, presets 0, clicks off, volumes 1, not
    // running, no listener, no graph, no timers.
    // Thread: any (the main thread in the program).
    explicit Engine(EngineDependencies dependencies = {});
    // Stops first (which does nothing: a running engine's timers and key
    // monitor hold it, so it can only go while stopped).
    // Thread: whichever drops the last reference.
    ~Engine();

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // ---- Driving it. Thread: the command queue, one call at a time. ----

    // Running: changes nothing. Without keyboard access: refused, nothing
    // changes. Otherwise frees every voice, builds and starts a new graph
    // (its objects replace those of an earlier failed start), and when the
    // output fails says so and stays stopped, the graph kept. When it runs:
    // the energy and the metronome's counters go back to 0, and the start
    // step is queued on the main thread: a decay timer every 50 ms, a new
    // metronome queue ticking every 200 ms from now, and the key monitor.
    // Real-time safe: no.
    StartResult start(const StartOptions& options = {});

    // Stopped: does nothing. Otherwise marks the engine stopped (every
    // handler does nothing from then on), queues the stop step on the main
    // thread (which removes the timers and the key monitor) and stops and
    // releases the graph at once. The voices, the energy, the counters and
    // the settings keep their values.
    // Real-time safe: no.
    void stop();

    // Whether key presses made in any application can be observed.
    // Real-time safe: no.
    bool canObserveKeys() const;
    // When they cannot, shows, from the main thread, how to grant keyboard
    // access; with access present it does nothing.
    // Real-time safe: no.
    void requestKeyboardAccess();

    // Clicks on or off, from the next key press on.
    void setClicksEnabled(bool enabled);
    // The music's waveform 0..3, or 4 for no music, from the next metronome
    // tick on; any other value is ignored.
    void setSoundPreset(std::int64_t preset);
    // The click model 0..3, from the next key press on; any other value is
    // ignored.
    void setClickPreset(std::int64_t preset);
    // The music's or the clicks' level in the mix: 1 as rendered, 0 silent,
    // up to 2; beyond that range the nearest end, and a value that is not a
    // number (NaN) changes nothing. A running graph glides to it over about
    // 10 ms; a later start begins at it.
    void setMusicVolume(double level);
    void setClickVolume(double level);

    // Who hears the status from now on; empty: nobody listens, so no status
    // is built and the decay sleeps at rest. A new listener hears the rest
    // at the next decay tick on the grid.
    void setStatusListener(StatusListener listener);

    // ---- Events from the world. ----

    // A key press: raises the energy by 0.18 up to 1.0, plays a click when
    // clicks are on, and tells the status. Does nothing when stopped. The
    // key monitor calls it once per press; the key is never known.
    // Thread: main thread. Real-time safe: no.
    void registerKeyStroke();

    // Starts a note in the lowest free slot of the click pool (isClick) or of
    // the music pool; when that pool is full the note is dropped silently.
    // The sound output is told of it: a click, or music while the typing
    // energy is above 0, brings a resting device's short period back; music
    // at rest plays with the long one. Key presses and the metronome play
    // their notes through it; tests and benchmarks play chosen notes.
    // Thread: the pool's one producer (main thread for clicks, metronome
    // queue for music). Real-time safe: no (waking a resting device takes a
    // lock).
    void triggerNoteWithFrequency(double frequency, float amplitude, double duration,
                                  std::int64_t profile, float decayRate, bool isClick);

    // ---- Looking at it. Thread: any, unless said. Real-time safe: yes. ----

    bool isRunning() const { return isRunning_.get(); }
    float typingEnergy() const { return typingEnergy_.get(); }
    // Metronome ticks since the last successful start, and the melody's
    // place in the ten-note scale.
    std::int64_t tickCount() const { return tickCount_.get(); }
    std::int64_t scaleIndex() const { return scaleIndex_.get(); }
    std::int64_t soundProfile() const { return soundProfile_.get(); }
    std::int64_t clickProfile() const { return clickProfile_.get(); }
    bool clicksEnabled() const { return clicksEnabled_.get(); }
    float musicVolume() const { return musicVolume_.get(); }
    float clickVolume() const { return clickVolume_.get(); }
    // The two pools; read `active` with acquire ordering (synth/voice.h).
    const synth::VoiceBank& voices() const { return *voices_; }
    // The graph of the last start, failed or running; null before the first
    // start and after a stop.
    // Thread: the command queue.
    const AudioGraph* graph() const { return graph_.get(); }

  private:
    // The steps the start and stop hand to the main thread: install the
    // decay timer, a new metronome and the key monitor; remove them.
    // Thread: main thread.
    void runStartStep();
    void runStopStep();
    // The 20 Hz decay: energy × 0.96, exactly 0 once below 0.01, then the
    // status. At rest (energy exactly 0) once the resting status has been
    // told, or nobody listens, it tells nothing more and pauses the timer;
    // the next key press, or a new listener, resumes it on its grid.
    // Thread: main thread.
    void decayTimerTick();
    // Brings a paused decay timer back. Thread: main thread.
    void resumeDecay();
    // Tells the listener, if there is one. Thread: main thread.
    void sendStatusUpdate();
    // Advances the tick counter and starts the notes the composer chose in
    // the music pool. With the "no music" preset it logs once when skipping
    // begins (the first skipped tick after a start or after a tick that was
    // not skipped), not at every tick.
    // Thread: metronome queue.
    void metronomeTick();
    // Stops and releases the graph. Thread: the command queue.
    void tearDownAudioGraph();

    platform::TimedExecutor& mainQueue() const;
    platform::Scheduler& scheduler() const;

    EngineDependencies dependencies_;

    // Shared with the two render callbacks of every graph built.
    const std::shared_ptr<synth::VoiceBank> voices_;

    // Written on the command queue; read on every context.
    RelaxedAtomic<bool> isRunning_{false};
    // Written on the command queue; read on the main thread.
    RelaxedAtomic<bool> clicksEnabled_{false};
    // Exactly 0 or 0.01..1. Written on the main thread (and by the start);
    // read on the main thread and the metronome queue.
    RelaxedAtomic<float> typingEnergy_{0.0f};
    // Written on the metronome queue (and reset by the start).
    RelaxedAtomic<std::int64_t> tickCount_{0};
    RelaxedAtomic<std::int64_t> scaleIndex_{0};  // 0..9
    // Written on the command queue, which refuses values out of range.
    RelaxedAtomic<std::int64_t> soundProfile_{0};  // 0..4; 4 plays no music
    RelaxedAtomic<std::int64_t> clickProfile_{0};  // 0..3
    // Written on the command queue; applied to the graph there.
    RelaxedAtomic<float> musicVolume_{1.0f};  // 0..2
    RelaxedAtomic<float> clickVolume_{1.0f};  // 0..2
    // Written on the command queue; read on the main thread. Null: nobody
    // listens.
    std::atomic<std::shared_ptr<const StatusListener>> listener_;

    // Set by the start, cleared by the stop; command queue only.
    std::unique_ptr<AudioGraph> graph_;
    // The running graph's output, woken by each queued note; set by a
    // successful start and cleared before the graph stops (command queue),
    // read by the two pools' producers.
    std::atomic<std::shared_ptr<platform::AudioOutput>> soundOutput_;

    // Installed by the start step and removed by the stop step; main thread.
    std::shared_ptr<platform::KeyMonitor> keyMonitor_;
    // The 50 ms decay, on the absolute grid of the start step; paused at rest.
    std::unique_ptr<platform::Repetition> decayTimer_;
    // A new queue at each start step; kept after the stop step until then.
    std::shared_ptr<platform::TimedExecutor> metronomeQueue_;
    // The 200 ms metronome on metronomeQueue_, its first tick at once.
    std::unique_ptr<platform::Repetition> metronomeTimer_;

    // Whether the last status told was the resting one (energy 0). Main
    // thread.
    bool restAnnounced_ = false;
    // Whether the last tick skipped its notes for want of music; keeps the
    // "no music" line to one per stretch of skipped ticks. Metronome queue.
    RelaxedAtomic<bool> skippingNoMusic_{false};
};

}  // namespace varnelo::engine
