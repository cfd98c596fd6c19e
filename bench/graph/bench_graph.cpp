// SPDX-License-Identifier: GPL-3.0-or-later
// The whole audio graph (both render callbacks, delay, reverb, main mixer)
// rendering one second of audio in 512-frame pulls, at full polyphony:
// sixteen music voices and sixteen clicks sounding all the time; and the
// offline renderer's speed on its reference setting.
//
// Ends with `render.graph_full.cpu_percent <value>`, the render time as a
// percentage of the audio's duration on one core, and
// `offline.realtime_multiple <value>`, seconds of audio varnelo-render's
// session makes per second of CPU time.

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "bench/support/thread_cpu.h"
#include "bench/support/voice_load.h"
#include "engine/audio_graph.h"
#include "platform/audio/offline_audio_output.h"
#include "synth/click_render_callback.h"
#include "synth/music_render_callback.h"
#include "synth/units.h"
#include "synth/voice_bank.h"
#include "tools/varnelo_render/offline_render.h"

namespace {

using namespace varnelo;

using bench::threadCpuSeconds;

// Enough 512-frame calls to cover one second.
constexpr std::uint32_t kCallsPerSecond = synth::kFramesPerSecond / 512 + 1;

double fullGraphCpuSeconds = 0;
double fullGraphAudioSeconds = 0;

void BM_GraphFull(benchmark::State& state) {
    auto output = std::make_shared<platform::OfflineAudioOutput>();
    auto bank = std::make_shared<synth::VoiceBank>();
    engine::AudioGraph graph([output] { return output; }, synth::MusicRenderCallback(bank),
                             synth::ClickRenderCallback(bank, 12345));
    if (graph.start() != nullptr) {
        state.SkipWithError("the offline output did not start");
        return;
    }
    std::array<float, 512> left{}, right{};
    float* channels[2] = {left.data(), right.data()};
    std::uint32_t serial = 0;
    for (auto _ : state) {
        const double began = threadCpuSeconds();
        for (std::uint32_t call = 0; call < kCallsPerSecond; ++call) {
            // Sixteen music voices and sixteen clicks, all the time.
            bench::topUpVoices(*bank, 16, 16, serial);
            output->render(channels, 2, 512);
            benchmark::DoNotOptimize(left[0]);
        }
        fullGraphCpuSeconds += threadCpuSeconds() - began;
        fullGraphAudioSeconds += kCallsPerSecond * 512 / synth::kSampleRate;
    }
}
BENCHMARK(BM_GraphFull)->Unit(benchmark::kMillisecond)->MinTime(2.0);

double offlineCpuSeconds = 0;
double offlineAudioSeconds = 0;

// varnelo-render's session on its reference setting (10 s, 8 keys a second,
// soft sine, seed 1), without writing a file.
void BM_OfflineRender(benchmark::State& state) {
    tools::RenderOptions options;
    options.seconds = 10;
    options.keysPerSecond = 8;
    options.soundPreset = 2;
    options.seed = 1;
    for (auto _ : state) {
        const double began = threadCpuSeconds();
        float last = 0;
        const std::string error = tools::renderOffline(
            options,
            [&last](const float* left, const float*, std::uint32_t n) { last = left[n - 1]; });
        benchmark::DoNotOptimize(last);
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
        offlineCpuSeconds += threadCpuSeconds() - began;
        offlineAudioSeconds += options.seconds;
    }
}
BENCHMARK(BM_OfflineRender)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (fullGraphAudioSeconds > 0) {
        std::printf("render.graph_full.cpu_percent %.3f\n",
                    100.0 * fullGraphCpuSeconds / fullGraphAudioSeconds);
    }
    if (offlineCpuSeconds > 0) {
        std::printf("offline.realtime_multiple %.1f\n", offlineAudioSeconds / offlineCpuSeconds);
    }
    return 0;
}
