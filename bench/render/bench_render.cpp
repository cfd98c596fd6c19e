// SPDX-License-Identifier: GPL-3.0-or-later
// The cost of sound: both render callbacks rendering one second of audio in
// 512-frame calls, with no voice, a typical load and both pools full. Ends
// with one line per case, `render.<case>.cpu_percent <value>`: the render's
// CPU time as a percentage of the audio's duration, on one core.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/voice_load.h"
#include "synth/click_render_callback.h"
#include "synth/music_render_callback.h"
#include "synth/units.h"
#include "synth/voice_bank.h"

using varnelo::synth::AudioTimeStamp;
using varnelo::synth::ChannelBuffers;
using varnelo::synth::kFramesPerSecond;
using varnelo::synth::RenderBlock;

namespace {

constexpr std::uint32_t kFramesPerCall = 512;

struct Load {
    const char* name;
    std::size_t musicVoices;
    std::size_t clicks;
};

constexpr std::array<Load, 3> kLoads = {{{"idle", 0, 0}, {"typical", 6, 2}, {"full", 16, 16}}};

// Two deinterleaved channels, as the graph hands them over.
struct Stereo {
    std::array<std::vector<float>, 2> channels{std::vector<float>(kFramesPerCall),
                                               std::vector<float>(kFramesPerCall)};
    std::array<float*, 2> pointers{channels[0].data(), channels[1].data()};

    ChannelBuffers buffers() const { return pointers; }
};

void renderOneSecond(benchmark::State& state, const Load& load) {
    const auto bank = std::make_shared<varnelo::synth::VoiceBank>();
    RenderBlock music = varnelo::synth::MusicRenderCallback(bank);
    RenderBlock clicks = varnelo::synth::ClickRenderCallback(bank, 12345);
    Stereo musicOut, clickOut;
    std::uint32_t serial = 0;
    for (auto _ : state) {
        for (std::uint32_t done = 0; done < kFramesPerSecond;) {
            const std::uint32_t frames = std::min(kFramesPerCall, kFramesPerSecond - done);
            varnelo::bench::topUpVoices(*bank, load.musicVoices, load.clicks, serial);
            bool silence = false;
            music(silence, AudioTimeStamp{}, frames, musicOut.buffers());
            clicks(silence, AudioTimeStamp{}, frames, clickOut.buffers());
            done += frames;
        }
        benchmark::DoNotOptimize(musicOut.channels[0].data());
        benchmark::DoNotOptimize(clickOut.channels[0].data());
        benchmark::ClobberMemory();
    }
}

// Console output as usual, and the CPU time of each case kept for the
// summary lines.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    // Colours only on a terminal: bench/run reads the summary lines from a
    // pipe, and a stray escape code would hide the first one.
    SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            // Milliseconds of CPU per second of audio.
            cpuMillisecondsPerSecond[run.run_name.function_name] = run.GetAdjustedCPUTime();
        }
    }
    std::map<std::string, double> cpuMillisecondsPerSecond;
};

}  // namespace

int main(int argc, char** argv) {
    for (const Load& load : kLoads) {
        benchmark::RegisterBenchmark(
            (std::string("render/") + load.name).c_str(),
            [&load](benchmark::State& state) { renderOneSecond(state, load); })
            ->Unit(benchmark::kMillisecond)
            ->MinTime(1.0);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    for (const Load& load : kLoads) {
        const auto found =
            reporter.cpuMillisecondsPerSecond.find(std::string("render/") + load.name);
        if (found == reporter.cpuMillisecondsPerSecond.end()) continue;
        // x ms per 1000 ms of audio is x / 10 percent.
        std::printf("render.%s.cpu_percent %.4f\n", load.name, found->second / 10.0);
    }
    return 0;
}
