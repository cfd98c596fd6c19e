// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/monitor_recorder.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

namespace varnelo::test {

namespace {

constexpr double kRate = 44100.0;
constexpr std::size_t kFrameBytes = 2 * sizeof(float);
// The rate must equal kRate, which turns frame counts into seconds, and two channels of float must
// equal kFrameBytes.
constexpr pa_sample_spec kSpec{PA_SAMPLE_FLOAT32LE, 44100, 2};
// The window, each side of a stretch, in which the earliest arrival is
// looked for: long enough to hold an undisturbed chunk on a busy machine.
constexpr std::chrono::milliseconds kWindow{400};

}  // namespace

struct MonitorRecorder::Impl {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    bool ok = false;
    Clock::time_point started = Clock::now();
    std::mutex mutex;  // guards what the loop's thread appends
    std::vector<float> samples;
    std::vector<Chunk> chunks;
    std::atomic<std::uint64_t> frames{0};

    // Wakes begin(), which waits for a state change and then looks at the state again.
    static void contextChanged(pa_context*, void* data) {
        pa_threaded_mainloop_signal(static_cast<Impl*>(data)->loop, 0);
    }
    static void streamChanged(pa_stream*, void* data) {
        pa_threaded_mainloop_signal(static_cast<Impl*>(data)->loop, 0);
    }

    static void readable(pa_stream* s, std::size_t, void* data) {
        auto* self = static_cast<Impl*>(data);
        const auto now = Clock::now();
        const void* bytes = nullptr;
        std::size_t length = 0;
        while (pa_stream_readable_size(s) > 0) {
            // A length of 0 means the buffer is empty, and then there is nothing to drop. A hole
            // has a length but null `bytes`.
            if (pa_stream_peek(s, &bytes, &length) < 0 || length == 0) break;
            const std::size_t n = length / kFrameBytes;
            {
                std::lock_guard lock(self->mutex);
                const std::uint64_t first = self->frames.load(std::memory_order_relaxed);
                const std::size_t at = self->samples.size();
                // Keeping the hole's frames holds later frames at their true position. 3,528 bytes
                // are 441 frames, so 882 floats.
                self->samples.resize(at + 2 * n, 0.0f);  // a hole reads as silence
                if (bytes != nullptr)
                    std::memcpy(self->samples.data() + at, bytes, n * kFrameBytes);
                self->chunks.push_back({first, static_cast<std::uint32_t>(n), now});
                self->frames.store(first + n, std::memory_order_release);
            }
            pa_stream_drop(s);
        }
    }

    bool begin(const std::string& source, unsigned fragmentMs) {
        loop = pa_threaded_mainloop_new();
        if (loop == nullptr || pa_threaded_mainloop_start(loop) < 0) return false;
        // Calls on the context and stream from outside the loop's thread need this lock; waiting
        // releases it so that the callbacks can run.
        pa_threaded_mainloop_lock(loop);
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "varnelo-test-recorder");
        pa_context_set_state_callback(context, &Impl::contextChanged, this);
        bool good = pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
        while (good && pa_context_get_state(context) != PA_CONTEXT_READY) {
            // Checked before each wait, so a refused or broken connection ends the loop instead of
            // waiting for a signal that will not come.
            good = PA_CONTEXT_IS_GOOD(pa_context_get_state(context));
            if (good) pa_threaded_mainloop_wait(loop);
        }
        if (good) {
            stream = pa_stream_new(context, "varnelo-test-recorder", &kSpec, nullptr);
            pa_stream_set_state_callback(stream, &Impl::streamChanged, this);
            pa_stream_set_read_callback(stream, &Impl::readable, this);
            pa_buffer_attr attributes{};
            attributes.maxlength = static_cast<std::uint32_t>(-1);
            // The size is given in bytes: 10 ms is 441 frames of 8 bytes, 3,528.
            attributes.fragsize =
                static_cast<std::uint32_t>(pa_usec_to_bytes(pa_usec_t{fragmentMs} * 1000, &kSpec));
            good = pa_stream_connect_record(stream, source.c_str(), &attributes,
                                            PA_STREAM_ADJUST_LATENCY) >= 0;
            while (good && pa_stream_get_state(stream) != PA_STREAM_READY) {
                good = PA_STREAM_IS_GOOD(pa_stream_get_state(stream));
                if (good) pa_threaded_mainloop_wait(loop);
            }
        }
        started = Clock::now();
        pa_threaded_mainloop_unlock(loop);
        return good;
    }

    void end() {
        // Makes a second call harmless: the destructor calls this again after stop().
        if (loop == nullptr) return;
        pa_threaded_mainloop_lock(loop);
        if (stream != nullptr) {
            // The callbacks go first, so that disconnecting cannot call back into this object.
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
            stream = nullptr;
        }
        if (context != nullptr) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
            context = nullptr;
        }
        pa_threaded_mainloop_unlock(loop);
        // Stopping joins the loop's thread, which may need the lock to finish, so the lock is
        // released before.
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
        loop = nullptr;
    }

    // How late the end of chunk `c` arrived against a steady clock running
    // from the recording's start, in seconds.
    double lag(const Chunk& c) const {
        // A chunk ending at frame 44,541 holds sound up to 1.01 s; arriving 1.06 s after the
        // start, it lags 0.05 s.
        return std::chrono::duration<double>(c.arrived - started).count() -
               static_cast<double>(c.first + c.frames) / kRate;
    }

    // The least lag of the chunks that arrived between `from` and `to`.
    double leastLag(Clock::time_point from, Clock::time_point to) const {
        // Stays infinite when no chunk arrived in the window, which callers must test for.
        double least = std::numeric_limits<double>::infinity();
        for (const Chunk& c : chunks) {
            if (c.arrived >= from && c.arrived <= to) least = std::min(least, lag(c));
        }
        return least;
    }

    Clock::time_point arrivalOf(std::uint64_t frame) const {
        // Chunks are in frame order, so the first one ending past `frame` holds it. A frame beyond
        // the recording gets the last arrival.
        for (const Chunk& c : chunks) {
            if (c.first + c.frames > frame) return c.arrived;
        }
        return chunks.empty() ? started : chunks.back().arrived;
    }
};

MonitorRecorder::MonitorRecorder(const std::string& source, unsigned fragmentMs)
    : impl_(std::make_unique<Impl>()) {
    impl_->ok = impl_->begin(source, fragmentMs);
}

MonitorRecorder::~MonitorRecorder() {
    impl_->end();
}

bool MonitorRecorder::ok() const {
    return impl_->ok;
}

std::uint64_t MonitorRecorder::frames() const {
    return impl_->frames.load(std::memory_order_acquire);
}

void MonitorRecorder::stop() {
    impl_->end();
}

const std::vector<float>& MonitorRecorder::samples() const {
    return impl_->samples;
}

const std::vector<MonitorRecorder::Chunk>& MonitorRecorder::chunks() const {
    return impl_->chunks;
}

double MonitorRecorder::missingMs(std::uint64_t from, std::uint64_t to) const {
    const Clock::time_point start = impl_->arrivalOf(from);
    const Clock::time_point end = impl_->arrivalOf(to);
    const double before = impl_->leastLag(start - kWindow, start);
    const double after = impl_->leastLag(end, end + kWindow);
    // With no chunk on one side there is nothing to compare, and the answer is 0, the same as for
    // no loss.
    if (!std::isfinite(before) || !std::isfinite(after)) return 0.0;
    // A least lag of 0.050 s before and 0.080 s after means 30 ms are missing; a drop in lag
    // counts as none.
    return std::max(0.0, 1000.0 * (after - before));
}

std::uint64_t MonitorRecorder::frameAt(Clock::time_point when) const {
    // Takes the delivery delay off `when`: 2.05 s after the start with a lag of 0.05 s is about
    // frame 88,200. Without a chunk nearby no delay is taken off, and a time before the start
    // gives frame 0.
    const double lag = impl_->leastLag(when - kWindow, when + kWindow);
    const double seconds = std::chrono::duration<double>(when - impl_->started).count() -
                           (std::isfinite(lag) ? lag : 0.0);
    return seconds <= 0.0 ? 0 : static_cast<std::uint64_t>(seconds * kRate);
}

}  // namespace varnelo::test
