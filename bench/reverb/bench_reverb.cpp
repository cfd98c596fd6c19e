// SPDX-License-Identifier: GPL-3.0-or-later
// The reverb ringing out after a note: what the idle app pays while the
// sparse idle notes' tails die away. The reverb is set as the music path
// sets it (cathedral, 60 % wet); each iteration plays a short note into it,
// untimed, then times one second of silent input in 256-frame pulls, which
// the room answers with its tail.
//
// Ends with `render.reverb_tail.cpu_percent <value>`: the CPU time of those
// pulls as a percentage of the audio's duration, on one core.

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "bench/support/thread_cpu.h"
#include "platform/audio/offline_audio_output.h"
#include "synth/audio_engine.h"
#include "synth/audio_source_node.h"
#include "synth/flush_denormals.h"
#include "synth/reverb.h"
#include "synth/units.h"

namespace {

using namespace varnelo::synth;

constexpr std::uint32_t kFramesPerPull = 256;
constexpr std::uint32_t kNoteFrames = 4 * kFramesPerPull;

using varnelo::bench::threadCpuSeconds;

double tailCpuSeconds = 0;
double tailAudioSeconds = 0;

void BM_ReverbTail(benchmark::State& state) {
    // A source that plays a short decaying 440 Hz note whenever `noteFrame`
    // is below kNoteFrames, and silence otherwise.
    std::uint32_t noteFrame = kNoteFrames;
    auto source =
        std::make_shared<AudioSourceNode>([&noteFrame](bool& isSilence, const AudioTimeStamp&,
                                                       std::uint32_t n, ChannelBuffers channels) {
            if (noteFrame >= kNoteFrames) {
                isSilence = true;
                return 0;
            }
            for (std::uint32_t i = 0; i < n; ++i, ++noteFrame) {
                const double t = noteFrame / double(kFramesPerSecond);
                const float v =
                    static_cast<float>(0.3 * std::sin(kTwoPi * 440.0 * t) * std::exp(-40.0 * t));
                channels[0][i] = v;
                channels[1][i] = v;
            }
            return 0;
        });
    auto reverb = std::make_shared<Reverb>();
    reverb->setWetDryMix(60.0f);
    reverb->loadFactoryPreset(static_cast<int>(ReverbPreset::cathedral));

    // The engine only wires the source into the reverb; the reverb is pulled
    // directly, so the figure is the reverb's alone.
    AudioEngine engine([] { return std::make_shared<varnelo::platform::OfflineAudioOutput>(); });
    engine.attachNode(source);
    engine.attachNode(reverb);
    const auto format = AudioFormat::standard(kSampleRate, 2);
    engine.connect(source, reverb, format);
    engine.connect(reverb, engine.mainMixerNode(), format);

    ScopedFlushDenormals flush;  // as on the render thread
    std::array<float, kFramesPerPull> left{}, right{};
    double sampleTime = 0;
    auto pull = [&](std::uint32_t frames) {
        AudioTimeStamp ts{};
        ts.sampleTime = sampleTime;
        reverb->render(ts, frames, left.data(), right.data());
        sampleTime += frames;
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
    };
    for (auto _ : state) {
        noteFrame = 0;
        for (std::uint32_t done = 0; done < kNoteFrames; done += kFramesPerPull)
            pull(kFramesPerPull);
        if (reverb->isQuiet()) {
            state.SkipWithError("the reverb is quiet after a note");
            return;
        }
        const double began = threadCpuSeconds();
        std::uint32_t done = 0;
        for (; done < kFramesPerSecond; done += kFramesPerPull) pull(kFramesPerPull);
        tailCpuSeconds += threadCpuSeconds() - began;
        tailAudioSeconds += done / double(kFramesPerSecond);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ReverbTail)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (tailAudioSeconds > 0) {
        std::printf("render.reverb_tail.cpu_percent %.3f\n",
                    100.0 * tailCpuSeconds / tailAudioSeconds);
    }
    return 0;
}
