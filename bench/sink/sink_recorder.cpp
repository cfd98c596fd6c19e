// SPDX-License-Identifier: GPL-3.0-or-later
// Records a sink's monitor for the latency figures of the side-by-side
// script, without changing what it records.
//
//   sink_recorder SOURCE RATE FRAGMENT_FRAMES RAW_FILE INDEX_FILE
//
// Writes the recording (float32 stereo at RATE, interleaved) to RAW_FILE
// and, for every chunk the server delivers, a line "ARRIVAL_NS FIRST_FRAME
// FRAMES" to INDEX_FILE, ARRIVAL_NS on CLOCK_MONOTONIC (Python's
// time.monotonic()). Runs until SIGINT or SIGTERM.
//
// A recorder that asks for a low latency (parec --latency-msec, any
// PA_STREAM_ADJUST_LATENCY stream) lowers the latency of the sink it
// records on PulseAudio, and the graph's quantum on PipeWire, so that the
// program measured plays faster than it would for a listener. This one asks
// in the traditional mode, which leaves the source's latency alone, for
// fragments small enough (on PulseAudio) to be sent the moment the sink
// renders, or no smaller than the quantum of the program measured (on
// PipeWire, whose pulse server makes any fragment size the node's latency).

#include <pulse/pulseaudio.h>
#include <signal.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr std::size_t kFrameBytes = 8;

struct Recording {
    std::FILE* raw = nullptr;
    std::FILE* index = nullptr;
    std::uint64_t frames = 0;
    bool failed = false;
};

std::uint64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(now.tv_nsec);
}

void readable(pa_stream* stream, std::size_t, void* data) {
    auto* recording = static_cast<Recording*>(data);
    const std::uint64_t arrived = monotonicNs();
    while (pa_stream_readable_size(stream) > 0) {
        const void* bytes = nullptr;
        std::size_t length = 0;
        if (pa_stream_peek(stream, &bytes, &length) < 0) {
            recording->failed = true;
            return;
        }
        if (length == 0) break;
        const std::size_t frames = length / kFrameBytes;
        if (bytes != nullptr) {
            std::fwrite(bytes, kFrameBytes, frames, recording->raw);
        } else {
            // A hole in the source: silence of its length.
            static constexpr float kZero[2] = {0.0f, 0.0f};
            for (std::size_t i = 0; i < frames; ++i)
                std::fwrite(kZero, kFrameBytes, 1, recording->raw);
        }
        std::fprintf(recording->index, "%llu %llu %zu\n", static_cast<unsigned long long>(arrived),
                     static_cast<unsigned long long>(recording->frames), frames);
        recording->frames += frames;
        pa_stream_drop(stream);
    }
}

void quit(pa_mainloop_api* api, pa_signal_event*, int, void*) {
    api->quit(api, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s SOURCE RATE FRAGMENT_FRAMES RAW_FILE INDEX_FILE\n",
                     argv[0]);
        return 2;
    }
    const std::string source = argv[1];
    const long rate = std::strtol(argv[2], nullptr, 10);
    const long fragment = std::strtol(argv[3], nullptr, 10);
    Recording recording;
    recording.raw = std::fopen(argv[4], "wb");
    recording.index = std::fopen(argv[5], "w");
    if (rate < 8000 || rate > 192000 || fragment <= 0 || recording.raw == nullptr ||
        recording.index == nullptr) {
        std::fprintf(stderr, "sink_recorder: bad rate, fragment size or files\n");
        return 2;
    }

    pa_mainloop* loop = pa_mainloop_new();
    pa_mainloop_api* api = pa_mainloop_get_api(loop);
    pa_signal_init(api);
    pa_signal_new(SIGINT, quit, nullptr);
    pa_signal_new(SIGTERM, quit, nullptr);
    pa_context* context = pa_context_new(api, "varnelo-bench-recorder");
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        std::fprintf(stderr, "sink_recorder: %s\n", pa_strerror(pa_context_errno(context)));
        return 1;
    }
    while (pa_context_get_state(context) != PA_CONTEXT_READY) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) ||
            pa_mainloop_iterate(loop, 1, nullptr) < 0) {
            std::fprintf(stderr, "sink_recorder: %s\n", pa_strerror(pa_context_errno(context)));
            return 1;
        }
    }
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(rate), 2};
    pa_stream* stream = pa_stream_new(context, "varnelo-bench-recorder", &spec, nullptr);
    pa_stream_set_read_callback(stream, readable, &recording);
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(fragment * kFrameBytes);
    if (pa_stream_connect_record(stream, source.c_str(), &attributes, PA_STREAM_NOFLAGS) < 0) {
        std::fprintf(stderr, "sink_recorder: %s\n", pa_strerror(pa_context_errno(context)));
        return 1;
    }
    int status = 0;
    pa_mainloop_run(loop, &status);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_signal_done();
    pa_mainloop_free(loop);
    std::fclose(recording.raw);
    std::fclose(recording.index);
    return recording.failed ? 1 : 0;
}
