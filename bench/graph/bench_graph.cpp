// The whole audio graph (both sources, delay, reverb, main mixer) rendering
// one second of audio in 512-frame pulls, at full polyphony: sixteen music
// voices and sixteen clicks sounding all the time.
//
// Ends with `render.graph_full.cpu_percent <value>`: the render time as a
// percentage of the audio's duration on one core.

#include <benchmark/benchmark.h>

#include <time.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <memory>

#include "platform/audio/offline_audio_output.h"
#include "synth/audio_engine.h"
#include "synth/audio_source_node.h"
#include "synth/audio_unit_delay.h"
#include "synth/audio_unit_reverb.h"

namespace {

using namespace varnelo;

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Sixteen voices, each costing what a music voice costs: a sine and an
// exponential per frame, summed in single precision.
synth::RenderBlock sixteenMusicVoices() {
    return [phase = std::array<double, 16>{}, age = 0.0](
               bool&, const synth::AudioTimeStamp&, std::uint32_t n,
               synth::AudioBufferList& list) mutable {
        for (std::uint32_t i = 0; i < n; ++i) {
            float sum = 0.0f;
            for (int k = 0; k < 16; ++k) {
                sum = static_cast<float>(sum + 0.3 * std::sin(phase[k]) * std::exp(-2.0 * age));
                phase[k] += 0.02 + 0.003 * k;
                if (phase[k] > 6.283185307179586) phase[k] -= 6.283185307179586;
            }
            age = age > 2.0 ? 0.0 : age + 1.0 / 44100.0;
            list.buffers[0].data[i] = sum * 0.25f;
            list.buffers[1].data[i] = sum * 0.25f;
        }
        return 0;
    };
}

// Sixteen clicks, each a sine, two exponentials and a noise draw per frame.
synth::RenderBlock sixteenClicks() {
    return [state = std::uint64_t{0x9E3779B97F4A7C15ull}, age = 0.0](
               bool&, const synth::AudioTimeStamp&, std::uint32_t n,
               synth::AudioBufferList& list) mutable {
        for (std::uint32_t i = 0; i < n; ++i) {
            float sum = 0.0f;
            for (int k = 0; k < 16; ++k) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                const double noise = static_cast<double>(state >> 32) / 4294967295.0 * 2.0 - 1.0;
                sum = static_cast<float>(sum + 0.2 * (0.45 * std::sin(753.98 * age) *
                                                          std::exp(-120.0 * age) +
                                                      0.55 * noise * std::exp(-180.0 * age)));
            }
            age = age > 0.2 ? 0.0 : age + 1.0 / 44100.0;
            list.buffers[0].data[i] = sum * 0.25f;
            list.buffers[1].data[i] = sum * 0.25f;
        }
        return 0;
    };
}

double fullGraphCpuSeconds = 0;
double fullGraphAudioSeconds = 0;

void BM_GraphFull(benchmark::State& state) {
    auto output = std::make_shared<platform::OfflineAudioOutput>();
    synth::AudioEngine engine([output] { return output; });
    auto reverb = std::make_shared<synth::AudioUnitReverb>();
    auto delay = std::make_shared<synth::AudioUnitDelay>();
    reverb->setWetDryMix(60);
    reverb->loadFactoryPreset(8);
    delay->setDelayTime(0.4000000059604645);
    delay->setFeedback(45);
    delay->setWetDryMix(25);
    auto music = std::make_shared<synth::AudioSourceNode>(sixteenMusicVoices());
    auto foley = std::make_shared<synth::AudioSourceNode>(sixteenClicks());
    engine.attachNode(music);
    engine.attachNode(foley);
    engine.attachNode(delay);
    engine.attachNode(reverb);
    const auto format = synth::AudioFormat::standard(44100, 2);
    engine.connect(music, delay, format);
    engine.connect(delay, reverb, format);
    engine.connect(reverb, engine.mainMixerNode(), format);
    engine.connect(foley, engine.mainMixerNode(), format);
    if (engine.start() != nullptr) {
        state.SkipWithError("the offline output did not start");
        return;
    }
    std::array<float, 512> left{}, right{};
    float* channels[2] = {left.data(), right.data()};
    for (auto _ : state) {
        const double began = threadCpuSeconds();
        for (int call = 0; call < 44100 / 512 + 1; ++call) {
            output->render(channels, 2, 512);
            benchmark::DoNotOptimize(left[0]);
        }
        fullGraphCpuSeconds += threadCpuSeconds() - began;
        fullGraphAudioSeconds += (44100 / 512 + 1) * 512 / 44100.0;
    }
}
BENCHMARK(BM_GraphFull)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (fullGraphAudioSeconds > 0) {
        std::printf("render.graph_full.cpu_percent %.3f\n",
                    100.0 * fullGraphCpuSeconds / fullGraphAudioSeconds);
    }
    return 0;
}
