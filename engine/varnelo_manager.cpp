#include "engine/varnelo_manager.h"

#include <array>
#include <chrono>
#include <cmath>
#include <string_view>
#include <utility>

#include "composer/metronome_tick.h"
#include "platform/audio/sdl_audio_output.h"
#include "platform/core/log.h"
#include "synth/audio_engine.h"
#include "synth/audio_format.h"
#include "synth/audio_source_node.h"
#include "synth/audio_unit_delay.h"
#include "synth/audio_unit_reverb.h"
#include "synth/foley_render_callback.h"
#include "synth/music_render_callback.h"

namespace varnelo::engine {

namespace {

constexpr float kKeyStep = 0.18f;
constexpr float kEnergyCeiling = 1.0f;
constexpr float kDecayFactor = 0.96f;
constexpr float kEnergyFloor = 0.01f;

// The click a key press plays; the click model comes from the foley profile.
constexpr double kClickFrequency = 0.0;
constexpr float kClickAmplitude = 0.22f;
constexpr double kClickDuration = 0.2;
constexpr float kClickDecayRate = 220.0f;

constexpr std::string_view kNoMusicLine =
    "[VarneloManager] metronomeTick: No Music preset active, skipping notes.";

// Glyphs by bar level 0..8; levels 0 and 1 are both blank.
constexpr std::array<std::string_view, 9> kBarGlyphs = {
    " ", " ", "\u2582", "\u2583", "\u2584", "\u2585", "\u2586", "\u2587", "\u2588"};

// Four bars riding one sine wave of 16 rad/s, 1.5 rad apart, as high as the
// energy times 8. Below 0.25 every bar rounds down to a blank.
std::string visualizer(bool running, float energy, const std::function<double()>& wallClock) {
    if (!running || !(energy > kEnergyFloor)) return "    ";
    const double t = wallClock();
    std::string bars;
    for (int i = 0; i < 4; ++i) {
        const double v = (std::sin(1.5 * i + 16 * t) * 0.5 + 0.5) * energy * 8;
        const double level = std::trunc(v);
        const std::size_t index = level < 0 ? 0 : (level > 8 ? 8 : static_cast<std::size_t>(level));
        bars += kBarGlyphs[index];
    }
    return bars;
}

double systemWallClock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

VarneloManager::VarneloManager(VarneloManagerDependencies dependencies)
    : dependencies_(std::move(dependencies)) {
    if (!dependencies_.wallClock) dependencies_.wallClock = systemWallClock;
    if (!dependencies_.random)
        dependencies_.random = std::make_shared<composer::SystemRandomSource>();
}

// Out of line so the graph, timer and monitor types may stay incomplete in
// the header.
VarneloManager::~VarneloManager() = default;

void VarneloManager::triggerNoteWithFrequency(double frequency, float amplitude, double duration,
                                              std::int64_t profile, float decayRate, bool isFoley) {
    synth::VoicePool& pool = isFoley ? foleyVoices : musicVoices;
    pool.trigger(frequency, amplitude, duration, profile, decayRate, isFoley);
}

void VarneloManager::resetVoicePools() {
    synth::resetVoicePools(musicVoices, foleyVoices);
}

void VarneloManager::registerKeyStroke() {
    if (!isRunning.get()) return;
    const float sum = typingEnergy.get() + kKeyStep;
    typingEnergy.set(sum > kEnergyCeiling ? kEnergyCeiling : sum);
    if (foleyEnabled.get()) {
        // A full click pool drops the click; the energy step stands.
        triggerNoteWithFrequency(kClickFrequency, kClickAmplitude, kClickDuration,
                                 foleyProfile.get(), kClickDecayRate, true);
    }
    sendStatusUpdate();
}

void VarneloManager::decayTimerTick() {
    if (!isRunning.get()) return;
    float energy = typingEnergy.get() * kDecayFactor;
    if (energy < kEnergyFloor) energy = 0.0f;
    typingEnergy.set(energy);
    sendStatusUpdate();
}

void VarneloManager::sendStatusUpdate() {
    if (!hasListeners.get()) return;
    const float energy = typingEnergy.get();  // one read serves every figure
    StatusUpdate body;
    body.visualizer = visualizer(isRunning.get(), energy, dependencies_.wallClock);
    const float speed = 1.4f * energy + 0.8f;
    body.speed = static_cast<double>(speed);
    body.energy = static_cast<double>(energy);
    if (dependencies_.sendEvent) dependencies_.sendEvent(kStatusEventName, body);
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
    return synth::MusicRenderCallback<VarneloManager>(weak_from_this());
}

synth::RenderBlock VarneloManager::foleyRenderCallback() {
    return synth::FoleyRenderCallback<VarneloManager>(weak_from_this());
}

synth::RenderBlock VarneloManager::foleyRenderCallback(std::uint64_t noiseSeed) {
    return synth::FoleyRenderCallback<VarneloManager>(weak_from_this(), noiseSeed);
}

std::shared_ptr<const synth::AudioError> VarneloManager::buildAndStartAudioGraph() {
    platform::AudioOutputFactory output = dependencies_.audioOutput;
    if (!output) output = platform::makeSdlAudioOutput;
    engine = std::make_shared<synth::AudioEngine>(std::move(output));
    reverbNode = std::make_shared<synth::AudioUnitReverb>();
    delayNode = std::make_shared<synth::AudioUnitDelay>();
    reverbNode->setWetDryMix(60.0f);
    reverbNode->loadFactoryPreset(static_cast<int>(synth::ReverbPreset::cathedral));
    // 0.4 s as a 32-bit float, widened: 0.4000000059604645.
    delayNode->setDelayTime(static_cast<double>(0.4f));
    delayNode->setFeedback(45.0f);
    delayNode->setWetDryMix(25.0f);
    musicSourceNode = std::make_shared<synth::AudioSourceNode>(musicRenderCallback());
    foleySourceNode = std::make_shared<synth::AudioSourceNode>(
        dependencies_.clickNoiseSeed ? foleyRenderCallback(*dependencies_.clickNoiseSeed)
                                     : foleyRenderCallback());
    engine->attachNode(musicSourceNode);
    engine->attachNode(foleySourceNode);
    engine->attachNode(delayNode);
    engine->attachNode(reverbNode);
    const auto format = synth::AudioFormat::standard(synth::kSampleRate, 2);
    engine->connect(musicSourceNode, delayNode, format);
    engine->connect(delayNode, reverbNode, format);
    engine->connect(reverbNode, engine->mainMixerNode(), format);
    engine->connect(foleySourceNode, engine->mainMixerNode(), format);
    return engine->start();
}

void VarneloManager::tearDownAudioGraph() {
    if (!engine) return;
    engine->stop();
    engine.reset();
    musicSourceNode.reset();
    foleySourceNode.reset();
    reverbNode.reset();
    delayNode.reset();
}

}  // namespace varnelo::engine
