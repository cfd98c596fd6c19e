#include "tools/varnelo_render/offline_render.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include "engine/varnelo_manager.h"
#include "platform/audio/offline_audio_output.h"
#include "synth/audio_error.h"
#include "synth/units.h"
#include "tools/varnelo_render/seeded_random_source.h"

namespace varnelo::tools {
namespace {

using synth::kSampleRate;
constexpr std::uint64_t kNever = UINT64_MAX;

}  // namespace

std::uint64_t keyPressFrame(std::uint64_t index, double keysPerSecond) {
    if (!(keysPerSecond > 0)) return kNever;
    return static_cast<std::uint64_t>(
        std::llround(static_cast<double>(index) * kSampleRate / keysPerSecond));
}

std::uint64_t renderFrameCount(double seconds) {
    return static_cast<std::uint64_t>(std::llround(seconds * kSampleRate));
}

std::string renderOffline(const RenderOptions& options, const BlockSink& sink,
                          const ProgressSink& progress) {
    const std::uint64_t total = renderFrameCount(options.seconds);
    std::uint64_t now = 0;  // the simulated clock, in frames

    auto output = std::make_shared<platform::OfflineAudioOutput>();
    engine::VarneloManagerDependencies dependencies;
    dependencies.wallClock = [&now] { return static_cast<double>(now) / kSampleRate; };
    dependencies.random = std::make_shared<SeededRandomSource>(options.seed);
    dependencies.audioOutput = [output] { return output; };
    dependencies.clickNoiseSeed = options.seed;
    auto manager = std::make_shared<engine::VarneloManager>(std::move(dependencies));

    // What the script would have chosen, then what a successful start does.
    manager->soundProfile.set(options.soundPreset);
    manager->clickProfile.set(options.clickPreset);
    manager->clicksEnabled.set(options.clicks);
    manager->musicVolume.set(static_cast<float>(options.musicVolume));
    manager->clickVolume.set(static_cast<float>(options.clickVolume));
    manager->resetVoicePools();
    if (const auto error = manager->buildAndStartAudioGraph()) {
        return error->localizedDescription();
    }
    manager->typingEnergy.set(0.0f);
    manager->isRunning.set(true);
    manager->tickCount.set(0);
    manager->scaleIndex.set(0);

    std::uint64_t nextDecay = kDecayTickFrames;
    std::uint64_t nextMetronome = 0;
    std::uint64_t keyIndex = 0;
    std::uint64_t nextKey = keyPressFrame(keyIndex, options.keysPerSecond);

    std::array<float, kRenderCallFrames> left{};
    std::array<float, kRenderCallFrames> right{};
    float* channels[2] = {left.data(), right.data()};
    std::uint64_t lastProgress = 0;
    while (now < total) {
        for (;;) {
            const std::uint64_t due = std::min({nextDecay, nextKey, nextMetronome});
            if (due > now) break;
            if (nextDecay == due) {
                manager->decayTimerTick();
                nextDecay += kDecayTickFrames;
            } else if (nextKey == due) {
                manager->registerKeyStroke();
                nextKey = keyPressFrame(++keyIndex, options.keysPerSecond);
            } else {
                manager->metronomeTick();
                nextMetronome += kMetronomeTickFrames;
            }
        }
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

    manager->isRunning.set(false);
    manager->tearDownAudioGraph();
    return {};
}

}  // namespace varnelo::tools
