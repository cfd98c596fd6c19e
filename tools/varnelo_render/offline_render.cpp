// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/varnelo_render/offline_render.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include "engine/engine.h"
#include "platform/audio/offline_audio_output.h"
#include "platform/keys/key_monitor.h"
#include "synth/audio_error.h"
#include "synth/units.h"
#include "tools/varnelo_render/frame_clock.h"
#include "tools/varnelo_render/seeded_random_source.h"

namespace varnelo::tools {
namespace {

using synth::kSampleRate;

}  // namespace

std::uint64_t keyPressFrame(std::uint64_t index, double keysPerSecond) {
    // Written as a negation so that NaN is caught along with zero and negative rates.
    if (!(keysPerSecond > 0)) return kNever;
    // Working from the index keeps rounding from adding up: at 8 per second press 2 is at 11025,
    // while adding 5513 twice would give 11026.
    return static_cast<std::uint64_t>(
        std::llround(static_cast<double>(index) * kSampleRate / keysPerSecond));
}

std::uint64_t renderFrameCount(double seconds) {
    return static_cast<std::uint64_t>(std::llround(seconds * kSampleRate));
}

namespace {

// The typist's keyboard: presses come when the render says.
class OfflineKeyMonitor final : public platform::KeyMonitor {
  public:
    explicit OfflineKeyMonitor(Handler& press) : press_(press) {}
    ~OfflineKeyMonitor() override { stop(); }
    bool start(Handler handler) override {
        press_ = std::move(handler);
        return true;
    }
    void stop() override { press_ = nullptr; }
    std::string_view source() const override { return "x11"; }

  private:
    Handler& press_;
};

}  // namespace

std::string renderOffline(const RenderOptions& options, const BlockSink& sink,
                          const ProgressSink& progress) {
    const std::uint64_t total = renderFrameCount(options.seconds);
    std::uint64_t now = 0;  // the simulated clock, in frames

    // Declared before the engine: they outlive it.
    FrameQueue mainThread;
    auto metronome = std::make_shared<FrameQueue>();
    FrameScheduler scheduler;
    platform::KeyMonitor::Handler pressKey;
    auto output = std::make_shared<platform::OfflineAudioOutput>();

    engine::EngineDependencies dependencies;
    dependencies.wallClock = [&now] { return static_cast<double>(now) / kSampleRate; };
    dependencies.random = std::make_shared<SeededRandomSource>(options.seed);
    dependencies.audioOutput = [output] { return output; };
    dependencies.mainQueue = &mainThread;
    dependencies.makeMetronomeQueue = [metronome] { return metronome; };
    dependencies.scheduler = &scheduler;
    dependencies.canObserveKeys = [] { return true; };
    dependencies.requestKeyboardAccess = [] {};
    dependencies.makeKeyMonitor = [&pressKey] {
        return std::make_unique<OfflineKeyMonitor>(pressKey);
    };
    auto engine = std::make_shared<engine::Engine>(std::move(dependencies));

    // What the script would have chosen, then the start, as the script's.
    engine->setSoundPreset(options.soundPreset);
    engine->setClickPreset(options.clickPreset);
    engine->setClicksEnabled(options.clicks);
    engine->setMusicVolume(options.musicVolume);
    engine->setClickVolume(options.clickVolume);
    const engine::StartResult started = engine->start({.clickNoiseSeed = options.seed});
    if (started.error) return started.error->localizedDescription();
    mainThread.drain();  // the start step, at frame 0

    std::uint64_t keyIndex = 0;
    std::uint64_t nextKey = keyPressFrame(keyIndex, options.keysPerSecond);

    std::array<float, kRenderCallFrames> left{};
    std::array<float, kRenderCallFrames> right{};
    float* channels[2] = {left.data(), right.data()};
    std::uint64_t lastProgress = 0;
    while (now < total) {
        for (;;) {
            const std::uint64_t nextDecay = scheduler.nextTick(mainThread);
            const std::uint64_t nextMetronome = scheduler.nextTick(*metronome);
            const std::uint64_t due = std::min({nextDecay, nextKey, nextMetronome});
            if (due > now) break;
            scheduler.setNow(due);
            if (nextDecay == due) {
                scheduler.runTick(mainThread);
            } else if (nextKey == due) {
                if (pressKey) pressKey();
                nextKey = keyPressFrame(++keyIndex, options.keysPerSecond);
            } else {
                scheduler.runTick(*metronome);
            }
            mainThread.drain();
            metronome->drain();
        }
        scheduler.setNow(now);
        const auto frames =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(kRenderCallFrames, total - now));
        output->render(channels, 2, frames);
        sink(left.data(), right.data(), frames);
        now += frames;
        if (progress && (now - lastProgress >= synth::kFramesPerSecond || now == total)) {
            progress(now, total);
            lastProgress = now;
        }
    }

    engine->stop();
    mainThread.drain();  // the stop step
    return {};
}

}  // namespace varnelo::tools
