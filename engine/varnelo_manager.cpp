#include "engine/varnelo_manager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string_view>
#include <utility>

#include "composer/metronome_tick.h"
#include "engine/audio_graph.h"
#include "engine/typing_energy.h"
#include "platform/core/log.h"
#include "platform/core/scheduler.h"
#include "platform/core/serial_queue.h"
#include "platform/keys/key_monitor.h"
#include "platform/system.h"
#include "synth/audio_engine.h"
#include "synth/audio_source_node.h"
#include "synth/click_render_callback.h"
#include "synth/delay.h"
#include "synth/music_render_callback.h"
#include "synth/reverb.h"

namespace varnelo::engine {

namespace {

// The click a key press plays; the click model comes from the clicks profile.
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

constexpr std::string_view kNoMusicLine =
    "[VarneloManager] metronomeTick: No Music preset active, skipping notes.";

// The composer's chance, from the system's generator.
class SystemRandomSource final : public composer::RandomSource {
  public:
    std::uint32_t uniform(std::uint32_t n) override { return platform::system().randomBelow(n); }
};

}  // namespace

VarneloManager::VarneloManager(VarneloManagerDependencies dependencies)
    : dependencies_(std::move(dependencies)) {
    const platform::System& system = platform::system();
    if (!dependencies_.wallClock) dependencies_.wallClock = system.wallClock;
    if (!dependencies_.random) dependencies_.random = std::make_shared<SystemRandomSource>();
    if (!dependencies_.audioOutput) dependencies_.audioOutput = system.soundOutput;
    if (!dependencies_.mainQueue) dependencies_.mainQueue = &system.mainQueue;
    if (!dependencies_.scheduler) dependencies_.scheduler = &system.scheduler;
    if (!dependencies_.canObserveKeys) dependencies_.canObserveKeys = system.keys.canObserveKeys;
    if (!dependencies_.requestKeyboardAccess)
        dependencies_.requestKeyboardAccess = system.keys.requestKeyboardAccess;
    if (!dependencies_.makeKeyMonitor) dependencies_.makeKeyMonitor = system.keys.makeKeyMonitor;

    exportCommand("checkAccessibility", static_cast<void (VarneloManager::*)(host::Promise)>(
                                            &VarneloManager::checkAccessibility));
    exportCommand("requestAccessibility", &VarneloManager::requestAccessibility);
    exportCommand("getEngineStatus", static_cast<void (VarneloManager::*)(host::Promise)>(
                                         &VarneloManager::getEngineStatus));
    exportCommand("setFoleyClicks", &VarneloManager::setFoleyClicks);
    exportCommand("setSoundPreset", &VarneloManager::setSoundPreset);
    exportCommand("setFoleyPreset", &VarneloManager::setFoleyPreset);
    exportCommand("startEngine", static_cast<void (VarneloManager::*)(host::Promise)>(
                                     &VarneloManager::startEngine));
    exportCommand("stopEngine", &VarneloManager::stopEngine);
    exportCommand("setMusicVolume", &VarneloManager::setMusicVolume);
    exportCommand("setClickVolume", &VarneloManager::setClickVolume);
}

VarneloManager::~VarneloManager() {
    stopEngine();
    // A metronome tick holds the module while it runs; when it drops the
    // last reference this runs on the metronome queue, which cannot join its
    // own thread, so the main thread releases the queue instead.
    if (metronomeQueue && metronomeQueue->isCurrent()) {
        mainQueue().post([queue = std::move(metronomeQueue)] {});
    }
}

// ---- Commands ----

void VarneloManager::checkAccessibility(const PromiseReply& reply) {
    reply.resolve(dependencies_.canObserveKeys());
}

void VarneloManager::requestAccessibility() {
    // Only an untrusted process is prompted: with access present there is
    // nothing to ask for, and nothing is shown or logged.
    if (dependencies_.canObserveKeys()) return;
    mainQueue().post([request = dependencies_.requestKeyboardAccess] { request(); });
}

void VarneloManager::getEngineStatus(const PromiseReply& reply) {
    reply.resolve(isRunning.get());
}

void VarneloManager::setFoleyClicks(bool enabled) {
    clicksEnabled.set(enabled);
}

void VarneloManager::setSoundPreset(std::int64_t preset) {
    platform::logLine("[VarneloManager] setSoundPreset called with: " + std::to_string(preset));
    if (preset >= 0 && preset < composer::kSoundProfileCount) soundProfile.set(preset);
}

void VarneloManager::setFoleyPreset(std::int64_t preset) {
    if (preset >= 0 && preset < synth::kClickProfileCount) clickProfile.set(preset);
}

namespace {

// The level a volume command keeps, or none for NaN.
std::optional<float> volumeLevel(std::string_view command, double level) {
    platform::logLine("[VarneloManager] " + std::string(command) +
                      " called with: " + host::Value(level).describe());
    if (std::isnan(level)) return std::nullopt;
    return static_cast<float>(std::clamp(level, 0.0, kMaxVolume));
}

}  // namespace

void VarneloManager::setMusicVolume(double level) {
    if (auto kept = volumeLevel("setMusicVolume", level)) {
        musicVolume.set(*kept);
        applyVolumes();
    }
}

void VarneloManager::setClickVolume(double level) {
    if (auto kept = volumeLevel("setClickVolume", level)) {
        clickVolume.set(*kept);
        applyVolumes();
    }
}

void VarneloManager::applyVolumes() {
    // The music's path reaches the mixer through the reverb.
    if (reverbNode) reverbNode->setVolume(musicVolume.get());
    if (clickSourceNode) clickSourceNode->setVolume(clickVolume.get());
}

void VarneloManager::startEngine(const PromiseReply& reply) {
    if (isRunning.get()) {
        reply.resolve(true);
        return;
    }
    if (!dependencies_.canObserveKeys()) {
        reply.reject("no_permission", std::string(kNoPermissionMessage), nullptr);
        return;
    }
    // Before the graph exists, so no render ever sees a voice of a past run.
    resetVoicePools();
    if (auto error = buildAndStartAudioGraph()) {
        reply.reject("engine_start_failed",
                     "Failed to start engine: " + error->localizedDescription(), error);
        return;
    }
    typingEnergy.set(0.0f);
    isRunning.set(true);
    tickCount.set(0);
    scaleIndex.set(0);
    mainQueue().post([self = strongSelf()] { self->runStartStep(); });
    // Before the start step has run: the status is already "running".
    reply.resolve(true);
}

void VarneloManager::stopEngine() {
    if (!isRunning.get()) return;
    isRunning.set(false);
    // No reference can be had while the module is being destroyed; then
    // nothing is installed to remove (the installed pieces hold the module).
    if (auto self = strongSelf()) mainQueue().post([self] { self->runStopStep(); });
    tearDownAudioGraph();
}

void VarneloManager::checkAccessibility(host::Promise promise) {
    checkAccessibility(replyThrough(std::move(promise)));
}

void VarneloManager::getEngineStatus(host::Promise promise) {
    getEngineStatus(replyThrough(std::move(promise)));
}

void VarneloManager::startEngine(host::Promise promise) {
    startEngine(replyThrough(std::move(promise)));
}

// ---- The host's side ----

std::vector<std::string> VarneloManager::supportedEvents() const {
    return {std::string(kStatusEventName)};
}

void VarneloManager::startObserving() {
    hasListeners.set(true);
    // A decay timer paused at rest has told no one present about the rest:
    // the new listener gets it at the next tick on the grid.
    mainQueue().post([weak = weakSelf()] {
        if (auto self = weak.lock()) {
            self->restAnnounced_ = false;
            self->resumeDecay();
        }
    });
}

void VarneloManager::stopObserving() {
    hasListeners.set(false);
}

void VarneloManager::invalidate() {
    stopEngine();
}

// ---- Start and stop steps ----

void VarneloManager::runStartStep() {
    // Like a run-loop timer: the first tick one interval from now, then on
    // that grid for good, a late tick skipped rather than bunched. The timer
    // holds the module until the stop step cancels it; replacing one cancels
    // it.
    restAnnounced_ = false;
    decayTimer = scheduler().repeat(mainQueue(), kDecayInterval,
                                    platform::Scheduler::FirstTick::afterOneInterval,
                                    [self = strongSelf()] { self->decayTimerTick(); });

    // A stop step always ran before this one; a metronome left here would be
    // a broken order of steps, and cancelling it keeps one metronome at most.
    metronomeTimer.reset();
    // The music pool has one producer, and a restart keeps it at one: the
    // old queue goes in this assignment, on the main thread, and its
    // destructor joins its thread after the tasks already posted to it, so
    // a tick of the old metronome has ended before the new metronome's first
    // tick is even posted (below). The new queue's thread exists meanwhile
    // but has nothing to run.
    metronomeQueue = std::make_shared<platform::SerialQueue>(std::string(kMetronomeQueueLabel));
    metronomeTimer = scheduler().repeat(*metronomeQueue, kMetronomeInterval,
                                        platform::Scheduler::FirstTick::now, [weak = weakSelf()] {
                                            if (auto self = weak.lock()) self->metronomeTick();
                                        });

    std::unique_ptr<platform::KeyMonitor> monitor = dependencies_.makeKeyMonitor();
    if (!monitor) {
        platform::logLine(
            "[VarneloManager] no key source can observe key presses; "
            "typing will not be heard");
        return;
    }
    // Each press counts once; the monitor never says which key it was.
    if (monitor->start([self = strongSelf()] { self->registerKeyStroke(); })) {
        eventMonitor = std::move(monitor);
    }
}

void VarneloManager::runStopStep() {
    decayTimer.reset();
    metronomeTimer.reset();
    if (eventMonitor) {
        eventMonitor->stop();
        eventMonitor.reset();
    }
}

void VarneloManager::resumeDecay() {
    if (decayTimer && isRunning.get()) decayTimer->resume();
}

std::shared_ptr<VarneloManager> VarneloManager::strongSelf() {
    return std::static_pointer_cast<VarneloManager>(weak_from_this().lock());
}

std::weak_ptr<VarneloManager> VarneloManager::weakSelf() {
    return strongSelf();
}

platform::TimedExecutor& VarneloManager::mainQueue() const {
    return *dependencies_.mainQueue;
}

platform::Scheduler& VarneloManager::scheduler() const {
    return *dependencies_.scheduler;
}

void VarneloManager::triggerNoteWithFrequency(double frequency, float amplitude, double duration,
                                              std::int64_t profile, float decayRate, bool isClick) {
    synth::VoicePool& pool = isClick ? voices->clicks() : voices->music();
    const std::shared_ptr<platform::AudioOutput> output = soundOutput_.load();
    const bool prompt = isClick || typingEnergy.get() > 0.0f;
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

void VarneloManager::resetVoicePools() {
    voices->reset();
}

void VarneloManager::registerKeyStroke() {
    if (!isRunning.get()) return;
    typingEnergy.set(energyAfterKeyPress(typingEnergy.get()));
    if (clicksEnabled.get()) {
        // A full click pool drops the click; the energy step stands.
        triggerNoteWithFrequency(kClickFrequency, kClickAmplitude, kClickDuration,
                                 clickProfile.get(), kClickDecayRate, true);
    }
    sendStatusUpdate();
    resumeDecay();
}

void VarneloManager::decayTimerTick() {
    if (!isRunning.get()) return;
    const float energy = energyAfterDecay(typingEnergy.get());
    typingEnergy.set(energy);
    // At rest the timer sleeps until a key press.
    if (decayRests(energy, restAnnounced_, hasListeners.get())) {
        if (decayTimer) decayTimer->pause();
        return;
    }
    sendStatusUpdate();
}

void VarneloManager::sendStatusUpdate() {
    if (!hasListeners.get()) {
        restAnnounced_ = false;
        return;
    }
    const float energy = typingEnergy.get();  // one read serves every figure
    restAnnounced_ = energy == 0.0f;
    StatusUpdate body;
    const bool running = isRunning.get();
    // The clock is read only when there are bars to draw.
    const bool bars = running && energy > kEnergyFloor;
    body.visualizer = visualizer(running, energy, bars ? dependencies_.wallClock() : 0.0);
    body.speed = static_cast<double>(speedOf(energy));
    body.energy = static_cast<double>(energy);
    if (dependencies_.sendEvent) {
        dependencies_.sendEvent(kStatusEventName, body);
        return;
    }
    sendEvent(std::string(kStatusEventName),
              host::Value::Object{
                  {"speed", body.speed}, {"energy", body.energy}, {"visualizer", body.visualizer}});
}

void VarneloManager::metronomeTick() {
    if (!isRunning.get()) return;
    const std::int64_t tick = tickCount.get() + 1;
    tickCount.set(tick);
    const float energy = typingEnergy.get();
    const std::int64_t profile = soundProfile.get();
    const composer::TickPlan plan =
        composer::composeTick(tick, energy, profile, scaleIndex.get(), *dependencies_.random);
    if (plan.skippedNoMusic) {
        // Once per stretch: five lines a second would flood the system log
        // for as long as no music is chosen. Tick 1 is the first after a start.
        if (tick == 1 || !skippingNoMusic_.get()) platform::logLine(kNoMusicLine);
        skippingNoMusic_.set(true);
        return;
    }
    skippingNoMusic_.set(false);
    scaleIndex.set(plan.scaleIndex);
    for (std::size_t i = 0; i < plan.noteCount; ++i) {
        const composer::ComposedNote& note = plan.notes[i];
        triggerNoteWithFrequency(note.frequency, note.amplitude, note.duration, note.profile,
                                 note.decayRate, false);
    }
}

synth::RenderBlock VarneloManager::musicRenderCallback() {
    return synth::MusicRenderCallback(voices);
}

synth::RenderBlock VarneloManager::clickRenderCallback() {
    return synth::ClickRenderCallback(voices);
}

synth::RenderBlock VarneloManager::clickRenderCallback(std::uint64_t noiseSeed) {
    return synth::ClickRenderCallback(voices, noiseSeed);
}

AudioGraphParts VarneloManager::graphParts() {
    return {engine, musicSourceNode, clickSourceNode, reverbNode, delayNode};
}

std::shared_ptr<const synth::AudioError> VarneloManager::buildAndStartAudioGraph() {
    buildAudioGraph(graphParts(), dependencies_.audioOutput, musicRenderCallback(),
                    dependencies_.clickNoiseSeed
                        ? clickRenderCallback(*dependencies_.clickNoiseSeed)
                        : clickRenderCallback());
    applyVolumes();
    auto error = engine->start();
    soundOutput_.store(error ? nullptr : engine->output());
    return error;
}

void VarneloManager::tearDownAudioGraph() {
    // The producers stop waking the output before it goes.
    if (engine) soundOutput_.store(nullptr);
    varnelo::engine::tearDownAudioGraph(graphParts());
}

// Known to the script as "VarneloManager", made and set up on the main thread.
const host::ModuleRegistration<VarneloManager> registration{"VarneloManager",
                                                            host::MainThreadSetup::required};

}  // namespace varnelo::engine
