// SPDX-License-Identifier: GPL-3.0-or-later
// varnelo-render: Varnelo's sound, rendered offline to a WAV file.

#include <sndfile.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "synth/units.h"
#include "tools/varnelo_render/offline_render.h"
#include "tools/varnelo_render/render_options.h"
#include "tools/varnelo_render/render_summary.h"

namespace {

using namespace varnelo::tools;
using varnelo::synth::kFramesPerSecond;
using varnelo::synth::kSampleRate;

// Full scale, 1.0, gives 0 dB and 0.5 gives about -6.02 dB. Silence has no logarithm, so zero is
// answered with minus infinity directly.
double decibels(double level) {
    return level > 0 ? 20.0 * std::log10(level) : -INFINITY;
}

// Closes the file however the render ends.
struct SoundFile {
    // Null when no output was asked for or opening failed, and then nothing is closed. Otherwise
    // the destructor runs on the early returns too.
    SNDFILE* handle = nullptr;
    ~SoundFile() {
        if (handle != nullptr) sf_close(handle);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const ParsedCommandLine parsed =
        parseRenderOptions(std::vector<std::string>(argv + 1, argv + argc));
    // Help is printed only if the rest of the line is in order; with an error present, the message
    // and status 2 come first.
    if (parsed.helpRequested && parsed.error.empty()) {
        std::fputs(renderUsage(), stdout);
        return 0;
    }
    if (!parsed.options) {
        std::fprintf(stderr, "varnelo-render: %s\nTry 'varnelo-render --help'.\n",
                     parsed.error.c_str());
        return 2;
    }
    const RenderOptions& options = *parsed.options;

    SoundFile file;
    // An empty name means render and report without writing. The file is opened before the render
    // so that a path that cannot be written fails at once.
    if (!options.out.empty()) {
        SF_INFO info{};
        info.samplerate = static_cast<int>(kFramesPerSecond);
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        file.handle = sf_open(options.out.c_str(), SFM_WRITE, &info);
        if (file.handle == nullptr) {
            std::fprintf(stderr, "varnelo-render: cannot write '%s': %s\n", options.out.c_str(),
                         sf_strerror(nullptr));
            return 1;
        }
        // The peak chunk carries the time it was written, which would make
        // two renders of the same seed differ.
        sf_command(file.handle, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    }

    RenderSummary summary;
    // Holds one block, 2 × 512 = 1024 floats. The callback below does no bounds check: it relies
    // on renderOffline passing at most kRenderCallFrames frames at a time.
    std::array<float, 2 * kRenderCallFrames> interleaved{};
    bool writeFailed = false;
    // "--out -" writes the sound to standard output (libsndfile's way);
    // what the tool has to say then goes to standard error, out of its way.
    const bool soundOnStdout = options.out == "-";
    std::FILE* const report = soundOnStdout ? stderr : stdout;
    const bool showProgress = ::isatty(::fileno(report)) == 1;

    const auto began = std::chrono::steady_clock::now();
    const std::string error = renderOffline(
        options,
        [&](const float* left, const float* right, std::uint32_t frames) {
            for (std::uint32_t i = 0; i < frames; ++i) {
                // Frame i goes to places 2i and 2i + 1, left first, the order in which libsndfile
                // takes stereo frames.
                interleaved[2 * i] = left[i];
                interleaved[2 * i + 1] = right[i];
            }
            summary.add(interleaved.data(), 2 * frames);
            if (file.handle != nullptr && !writeFailed) {
                // A short write sets the flag for good: later blocks skip the file but still count
                // in the summary, and the failure is reported once the render has ended.
                writeFailed = sf_writef_float(file.handle, interleaved.data(), frames) != frames;
            }
        },
        [&](std::uint64_t done, std::uint64_t total) {
            if (!showProgress) return;
            std::fprintf(report, "\rrendering %.1f of %.1f s", done / kSampleRate,
                         total / kSampleRate);
            std::fflush(report);
        });
    const double wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // Returns to the start of the line and erases it, so the summary does not begin on top of the
    // last progress text.
    if (showProgress) std::fprintf(report, "\r\033[K");

    if (!error.empty()) {
        std::fprintf(stderr, "varnelo-render: the audio graph did not start: %s\n", error.c_str());
        return 1;
    }
    if (writeFailed) {
        // The handle is still open here, which sf_strerror needs to say what went wrong with this
        // file.
        std::fprintf(stderr, "varnelo-render: writing '%s' failed: %s\n", options.out.c_str(),
                     sf_strerror(file.handle));
        return 1;
    }

    // The summary counts single samples, two for each frame.
    const std::uint64_t frames = summary.samples() / 2;
    const double seconds = static_cast<double>(frames) / 44100.0;
    std::fprintf(report, "duration      %.3f s (%llu frames, 2 channels, 44100 Hz)\n", seconds,
                 static_cast<unsigned long long>(frames));
    std::fprintf(report, "peak          %.6f (%.2f dBFS)\n", summary.peak(),
                 decibels(summary.peak()));
    std::fprintf(report, "rms           %.6f (%.2f dBFS)\n", summary.rms(),
                 decibels(summary.rms()));
    std::fprintf(report, "beyond +-1    %llu samples\n",
                 static_cast<unsigned long long>(summary.beyondFullScale()));
    // Ten seconds of sound made in half a second prints 20.0. The measured time includes building
    // the audio graph and writing the file.
    std::fprintf(report, "render speed  %.1f x real time\n",
                 wallSeconds > 0 ? seconds / wallSeconds : INFINITY);
    if (!options.out.empty()) {
        std::fprintf(report, "wrote         %s\n",
                     soundOnStdout ? "standard output" : options.out.c_str());
    }
    return 0;
}
