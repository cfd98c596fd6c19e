// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string_view>
#include <utility>

#include "composer/metronome_tick.h"
#include "engine/typing_energy.h"
#include "platform/core/log.h"
#include "platform/core/scheduler.h"
#include "platform/core/serial_queue.h"
#include "platform/keys/key_monitor.h"
#include "platform/system.h"
#include "synth/click_render_callback.h"
#include "synth/music_render_callback.h"

namespace varnelo::engine {

namespace {

// The click a key press plays; the click model comes from the click preset.
constexpr double kClickFrequency = 0.0;
constexpr float kClickAmplitude = 0.22f;
constexpr double kClickDuration = 0.2;
constexpr float kClickDecayRate = 220.0f;

// The decay timer's period: 20 ticks a second.
constexpr std::chrono::milliseconds kDecayInterval{50};
// The metronome's: five ticks a second.
constexpr std::chrono::milliseconds kMetronomeInterval{200};

constexpr std::string_view kMetronomeQueueLabel = "metronome";

// The loudest either volume goes: twice the level as rendered.
constexpr double kMaxVolume = 2.0;

// The log lines carry the module's name, the one the script knows the
// engine by and a user searches the log for.
constexpr std::string_view kNoMusicLine =
    "[VarneloManager] metronomeTick: No Music preset active, skipping notes.";
constexpr std::string_view kNoKeySourceLine =
    "[VarneloManager] no key source can observe key presses; typing will not be heard";

// The composer's chance, from the system's generator.
class SystemRandomSource final : public composer::RandomSource {
  public:
    std::uint32_t uniform(std::uint32_t n) override { return platform::machine().randomBelow(n); }
};

// The level a volume setter keeps, or none for NaN.
std::optional<float> volumeLevel(double level) {
    if (std::isnan(level)) return std::nullopt;
    return static_cast<float>(std::clamp(level, 0.0, kMaxVolume));
}

}  // namespace

Engine::Engine(EngineDependencies dependencies)
    : dependencies_(std::move(dependencies)), voices_(std::make_shared<synth::VoiceBank>()) {
    const platform::System& system = platform::machine();
    if (!dependencies_.wallClock) dependencies_.wallClock = system.wallClock;
    if (!dependencies_.random) dependencies_.random = std::make_shared<SystemRandomSource>();
    if (!dependencies_.audioOutput) dependencies_.audioOutput = system.soundOutput;
    if (!dependencies_.mainQueue) dependencies_.mainQueue = &system.mainQueue;
    if (!dependencies_.makeMetronomeQueue) {
        dependencies_.makeMetronomeQueue = [] {
            return std::make_shared<platform::SerialQueue>(std::string(kMetronomeQueueLabel));
        };
    }
    if (!dependencies_.scheduler) dependencies_.scheduler = &system.scheduler;
    if (!dependencies_.canObserveKeys) dependencies_.canObserveKeys = system.keys.canObserveKeys;
    if (!dependencies_.requestKeyboardAccess)
        dependencies_.requestKeyboardAccess = system.keys.requestKeyboardAccess;
    if (!dependencies_.makeKeyMonitor) dependencies_.makeKeyMonitor = system.keys.makeKeyMonitor;
}

Engine::~Engine() {
    stop();
    // A metronome tick holds the engine while it runs; when it drops the
    // last reference this runs on the metronome queue, which cannot join its
    // own thread, so the main thread releases the queue instead.
    if (metronomeQueue_ && metronomeQueue_->isCurrent()) {
        mainQueue().post([queue = std::move(metronomeQueue_)] {});
    }
}

// ---- Driving it ----

StartResult Engine::start(const StartOptions& options) {
    if (isRunning_.get()) return {StartResult::Outcome::alreadyRunning, nullptr};
    if (!dependencies_.canObserveKeys()) return {StartResult::Outcome::noKeyboardAccess, nullptr};
    // Before the graph exists, so no render ever sees a voice of a past run.
    voices_->reset();
    // The new graph replaces the one of an earlier failed start.
    graph_ = std::make_unique<AudioGraph>(
        dependencies_.audioOutput, synth::MusicRenderCallback(voices_),
        options.clickNoiseSeed ? synth::ClickRenderCallback(voices_, *options.clickNoiseSeed)
                               : synth::ClickRenderCallback(voices_));
    graph_->setMusicVolume(musicVolume_.get());
    graph_->setClickVolume(clickVolume_.get());
    if (auto error = graph_->start()) return {StartResult::Outcome::outputFailed, std::move(error)};
    soundOutput_.store(graph_->output());
    typingEnergy_.set(0.0f);
    isRunning_.set(true);
    tickCount_.set(0);
    scaleIndex_.set(0);
    // The step holds the engine until it has run. Before it has, the
    // engine already counts as running.
    mainQueue().post([self = shared_from_this()] { self->runStartStep(); });
    return {StartResult::Outcome::started, nullptr};
}

void Engine::stop() {
    if (!isRunning_.get()) return;
    isRunning_.set(false);
    // No reference can be had while the engine is being destroyed; then
    // nothing is installed to remove (the installed pieces hold it).
    if (auto self = weak_from_this().lock()) mainQueue().post([self] { self->runStopStep(); });
    tearDownAudioGraph();
}

void Engine::tearDownAudioGraph() {
    if (!graph_) return;
    // The producers stop waking the output before it goes.
    soundOutput_.store(nullptr);
    graph_.reset();
}

bool Engine::canObserveKeys() const {
    return dependencies_.canObserveKeys();
}

void Engine::requestKeyboardAccess() {
    // Only an untrusted process is prompted: with access present there is
    // nothing to ask for, and nothing is shown or logged.
    if (dependencies_.canObserveKeys()) return;
    mainQueue().post([request = dependencies_.requestKeyboardAccess] { request(); });
}

void Engine::setClicksEnabled(bool enabled) {
    clicksEnabled_.set(enabled);
}

void Engine::setSoundPreset(std::int64_t preset) {
    if (preset >= 0 && preset < composer::kSoundProfileCount) soundProfile_.set(preset);
}

void Engine::setClickPreset(std::int64_t preset) {
    if (preset >= 0 && preset < synth::kClickProfileCount) clickProfile_.set(preset);
}

void Engine::setMusicVolume(double level) {
    const auto kept = volumeLevel(level);
    if (!kept) return;
    musicVolume_.set(*kept);
    if (graph_) graph_->setMusicVolume(*kept);
}

void Engine::setClickVolume(double level) {
    const auto kept = volumeLevel(level);
    if (!kept) return;
    clickVolume_.set(*kept);
    if (graph_) graph_->setClickVolume(*kept);
}

void Engine::setStatusListener(StatusListener listener) {
    if (!listener) {
        listener_.store(nullptr);
        return;
    }
    listener_.store(std::make_shared<const StatusListener>(std::move(listener)));
    // A decay timer paused at rest has told no one present about the rest:
    // the new listener hears it at the next tick on the grid.
    mainQueue().post([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->restAnnounced_ = false;
            self->resumeDecay();
        }
    });
}

// ---- Start and stop steps ----

void Engine::runStartStep() {
    // Like a run-loop timer: on a grid for good, a late tick skipped rather
    // than bunched. The grid is the clock's own 50 ms one, which the tray
    // publishes the title on too: the main loop wakes once for a tick and
    // for the title the tick before it made, and the first tick comes at
    // most one interval from now. The timer holds the engine until the stop
    // step cancels it; replacing one cancels it.
    restAnnounced_ = false;
    decayTimer_ =
        scheduler().repeat(mainQueue(), kDecayInterval, platform::Scheduler::FirstTick::onTheClock,
                           [self = shared_from_this()] { self->decayTimerTick(); });

    // A stop step always ran before this one; a metronome left here would be
    // a broken order of steps, and cancelling it keeps one metronome at most.
    metronomeTimer_.reset();
    // The music pool has one producer, and a restart keeps it at one: the
    // old queue goes in this assignment, on the main thread, and its
    // destructor joins its thread after the tasks already posted to it, so
    // a tick of the old metronome has ended before the new metronome's first
    // tick is even posted (below). The new queue's thread exists meanwhile
    // but has nothing to run.
    metronomeQueue_ = dependencies_.makeMetronomeQueue();
    metronomeTimer_ =
        scheduler().repeat(*metronomeQueue_, kMetronomeInterval,
                           platform::Scheduler::FirstTick::now, [weak = weak_from_this()] {
                               if (auto self = weak.lock()) self->metronomeTick();
                           });

    std::unique_ptr<platform::KeyMonitor> monitor = dependencies_.makeKeyMonitor();
    if (!monitor) {
        platform::logLine(kNoKeySourceLine);
        return;
    }
    // Each press counts once; the monitor never says which key it was.
    if (monitor->start([self = shared_from_this()] { self->registerKeyStroke(); })) {
        keyMonitor_ = std::move(monitor);
    }
}

void Engine::runStopStep() {
    decayTimer_.reset();
    metronomeTimer_.reset();
    if (keyMonitor_) {
        keyMonitor_->stop();
        keyMonitor_.reset();
    }
}

void Engine::resumeDecay() {
    if (decayTimer_ && isRunning_.get()) decayTimer_->resume();
}

platform::TimedExecutor& Engine::mainQueue() const {
    return *dependencies_.mainQueue;
}

platform::Scheduler& Engine::scheduler() const {
    return *dependencies_.scheduler;
}

// ---- Events ----

void Engine::triggerNoteWithFrequency(double frequency, float amplitude, double duration,
                                      std::int64_t profile, float decayRate, bool isClick) {
    synth::VoicePool& pool = isClick ? voices_->clicks() : voices_->music();
    const std::shared_ptr<platform::AudioOutput> output = soundOutput_.load();
    const bool prompt = isClick || typingEnergy_.get() > 0.0f;
    // Said before the voice is queued: an output about to change its period
    // must not render the voice into what the change drops, should this
    // thread be held up between the two.
    if (output && prompt) output->promptSoundComing();
    pool.trigger(frequency, amplitude, duration, profile, decayRate, isClick);
    if (output) {
        output->wake(isClick ? platform::OutputPart::clicks : platform::OutputPart::music,
                     prompt ? platform::SoundUrgency::prompt : platform::SoundUrgency::relaxed);
    }
}

void Engine::registerKeyStroke() {
    if (!isRunning_.get()) return;
    typingEnergy_.set(energyAfterKeyPress(typingEnergy_.get()));
    if (clicksEnabled_.get()) {
        // A full click pool drops the click; the energy step stands.
        triggerNoteWithFrequency(kClickFrequency, kClickAmplitude, kClickDuration,
                                 clickProfile_.get(), kClickDecayRate, true);
    }
    sendStatusUpdate();
    resumeDecay();
}

void Engine::decayTimerTick() {
    if (!isRunning_.get()) return;
    const float energy = energyAfterDecay(typingEnergy_.get());
    typingEnergy_.set(energy);
    // At rest the timer sleeps until a key press.
    if (decayRests(energy, restAnnounced_, listener_.load() != nullptr)) {
        if (decayTimer_) decayTimer_->pause();
        return;
    }
    sendStatusUpdate();
}

void Engine::sendStatusUpdate() {
    const std::shared_ptr<const StatusListener> listener = listener_.load();
    if (!listener) {
        restAnnounced_ = false;
        return;
    }
    const float energy = typingEnergy_.get();  // one read serves every figure
    restAnnounced_ = energy == 0.0f;
    StatusUpdate status;
    const bool running = isRunning_.get();
    // The clock is read only when there are bars to draw.
    const bool bars = running && energy > kEnergyFloor;
    status.visualizer = visualizer(running, energy, bars ? dependencies_.wallClock() : 0.0);
    status.speed = static_cast<double>(speedOf(energy));
    status.energy = static_cast<double>(energy);
    (*listener)(status);
}

void Engine::metronomeTick() {
    if (!isRunning_.get()) return;
    const std::int64_t tick = tickCount_.get() + 1;
    tickCount_.set(tick);
    const float energy = typingEnergy_.get();
    const std::int64_t profile = soundProfile_.get();
    const composer::TickPlan plan =
        composer::composeTick(tick, energy, profile, scaleIndex_.get(), *dependencies_.random);
    if (plan.skippedNoMusic) {
        // Once per stretch: five lines a second would flood the system log
        // for as long as no music is chosen. Tick 1 is the first after a start.
        if (tick == 1 || !skippingNoMusic_.get()) platform::logLine(kNoMusicLine);
        skippingNoMusic_.set(true);
        return;
    }
    skippingNoMusic_.set(false);
    scaleIndex_.set(plan.scaleIndex);
    for (std::size_t i = 0; i < plan.noteCount; ++i) {
        const composer::ComposedNote& note = plan.notes[i];
        triggerNoteWithFrequency(note.frequency, note.amplitude, note.duration, note.profile,
                                 note.decayRate, false);
    }
}

}  // namespace varnelo::engine
