#include "platform/audio/pulse_audio_output.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstring>
#include <utility>

namespace varnelo::platform {
namespace {

constexpr std::size_t kFrameBytes = sizeof(float) * kOutputChannels;
// Short periods written after a sound starts before the sink may keep more
// for itself: by then the first 35 ms or so have been mixed.
constexpr std::size_t kSettlePeriods = 8;

constexpr pa_sample_spec kSampleSpec{PA_SAMPLE_FLOAT32NE,
                                     static_cast<std::uint32_t>(kOutputSampleRate),
                                     static_cast<std::uint8_t>(kOutputChannels)};

// The server's buffer for a period: playing as soon as one is there, each
// held twice and asked for whenever it has played; a short one, once its
// sound has started (`settled`), by halves (see kPulseBufferPeriods). A
// longer one gets two short periods more,
// which the server spends on a sink latency of one short period: its sink
// then wakes 170 times a second rather than 2000 while only music plays.
// A longer sink latency would cost the click that cuts in on that music
// as much again, since the server cannot always take back what its sink
// has already mixed.
pa_buffer_attr bufferFor(std::uint32_t periodFrames, bool settled) {
    const auto period = static_cast<std::uint32_t>(periodFrames * kFrameBytes);
    const auto shortPeriod = static_cast<std::uint32_t>(kPulsePeriodFrames * kFrameBytes);
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = kPulseBufferPeriods * period;
    if (periodFrames > kPulsePeriodFrames) attributes.tlength += 2 * shortPeriod;
    attributes.prebuf = period;
    attributes.minreq = settled && periodFrames <= kPulsePeriodFrames ? period / 2 : period;
    attributes.fragsize = static_cast<std::uint32_t>(-1);
    return attributes;
}

std::string pulseMessage(pa_context* context, const char* fallback) {
    const int error = context != nullptr ? pa_context_errno(context) : 0;
    if (error == 0) return fallback;
    return std::string("PulseAudio: ") + pa_strerror(error);
}

pa_proplist* applicationProperties() {
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Varnelo");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "varnelo");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ICON_NAME, "varnelo");
    return properties;
}

// A threaded main loop and one connected context on it. The loop's thread
// runs every callback, the renders included, with the loop's lock held.
class PulseConnection {
  public:
    ~PulseConnection() { close(); }

    // Connects (again, when an earlier connection failed). Returns the
    // library's message on failure.
    std::optional<std::string> connect() {
        if (ready()) return std::nullopt;
        if (loop_ == nullptr) {
            loop_ = pa_threaded_mainloop_new();
            if (loop_ == nullptr) return "PulseAudio: out of memory";
            pa_threaded_mainloop_set_name(loop_, "sound-render");
            if (pa_threaded_mainloop_start(loop_) < 0) {
                pa_threaded_mainloop_free(loop_);
                loop_ = nullptr;
                return "PulseAudio: the client thread could not start";
            }
        }
        pa_threaded_mainloop_lock(loop_);
        dropContext();
        pa_proplist* properties = applicationProperties();
        context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Varnelo",
                                                properties);
        pa_proplist_free(properties);
        std::optional<std::string> error;
        if (context_ == nullptr) {
            error = "PulseAudio: out of memory";
        } else {
            pa_context_set_state_callback(context_, &PulseConnection::stateChanged, loop_);
            // Never start a server: where none runs, the caller plays
            // through something else.
            if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
                error = pulseMessage(context_, "PulseAudio: no sound server");
            } else {
                for (;;) {
                    const pa_context_state_t state = pa_context_get_state(context_);
                    if (state == PA_CONTEXT_READY) break;
                    if (!PA_CONTEXT_IS_GOOD(state)) {
                        error = pulseMessage(context_, "PulseAudio: the connection failed");
                        break;
                    }
                    pa_threaded_mainloop_wait(loop_);
                }
            }
            if (error) dropContext();
        }
        pa_threaded_mainloop_unlock(loop_);
        return error;
    }

    void close() {
        if (loop_ == nullptr) return;
        pa_threaded_mainloop_lock(loop_);
        dropContext();
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }

    bool ready() const {
        if (loop_ == nullptr || context_ == nullptr) return false;
        pa_threaded_mainloop_lock(loop_);
        const bool good = pa_context_get_state(context_) == PA_CONTEXT_READY;
        pa_threaded_mainloop_unlock(loop_);
        return good;
    }

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

  private:
    // With the loop's lock held.
    void dropContext() {
        if (context_ == nullptr) return;
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }

    static void stateChanged(pa_context*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

class PulseSoundStream final : public SoundStream {
  public:
    PulseSoundStream(pa_threaded_mainloop* loop, InterleavedRenderer& renderer)
        : loop_(loop), renderer_(renderer) {}

    ~PulseSoundStream() override {
        if (stream_ == nullptr) return;
        pa_threaded_mainloop_lock(loop_);
        if (fill_ != nullptr) {
            pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
            api->defer_free(fill_);
            fill_ = nullptr;
        }
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        pa_threaded_mainloop_unlock(loop_);
    }

    // Returns the library's message on failure.
    std::optional<std::string> open(pa_context* context, std::uint32_t periodFrames) {
        pa_threaded_mainloop_lock(loop_);
        pa_proplist* properties = pa_proplist_new();
        pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, "Typing sounds");
        pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "event");
        stream_ = pa_stream_new_with_proplist(context, "Typing sounds", &kSampleSpec, nullptr,
                                              properties);
        pa_proplist_free(properties);
        std::optional<std::string> error;
        if (stream_ == nullptr) {
            error = pulseMessage(context, "PulseAudio: the stream could not be made");
        } else {
            pa_stream_set_state_callback(stream_, &PulseSoundStream::stateChanged, this);
            pa_stream_set_write_callback(stream_, &PulseSoundStream::writable, this);
            periodFrames_ = periodFrames;
            const pa_buffer_attr attributes = bufferFor(periodFrames, false);
            const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
            if (pa_stream_connect_playback(stream_, nullptr, &attributes, flags, nullptr, nullptr) <
                0) {
                error = pulseMessage(context, "PulseAudio: the stream could not be connected");
            } else {
                for (;;) {
                    const pa_stream_state_t state = pa_stream_get_state(stream_);
                    if (state == PA_STREAM_READY) break;
                    if (!PA_STREAM_IS_GOOD(state)) {
                        error = pulseMessage(context, "PulseAudio: the stream failed");
                        break;
                    }
                    pa_threaded_mainloop_wait(loop_);
                }
            }
        }
        pa_threaded_mainloop_unlock(loop_);
        return error;
    }

    void silence(bool silenced) override {
        // Renders run with the loop's lock held: once we have it, none is.
        pa_threaded_mainloop_lock(loop_);
        silenced_ = silenced;
        pa_threaded_mainloop_unlock(loop_);
    }

    void cork(bool corked) override {
        pa_threaded_mainloop_lock(loop_);
        if (corked != corked_) {
            corked_ = corked;
            if (corked) {
                // An uncorking not yet sent is simply not sent.
                if (uncorkPending_) {
                    uncorkPending_ = false;
                } else {
                    dropOperation(pa_stream_cork(stream_, 1, nullptr, nullptr));
                }
            } else {
                unsettle();
                if (holdsData_) {
                    // What the server still holds was judged inaudible before
                    // the stream corked; dropping it lets the sound that woke
                    // the stream play at once.
                    dropOperation(pa_stream_flush(stream_, nullptr, nullptr));
                    holdsData_ = false;
                }
                // The server is told to play only once the sound is there:
                // a stream uncorked empty is mixed into the sink's buffer as
                // silence, and the server's rewrite when the data comes does
                // not always get all of it back. The render runs on the loop's
                // thread.
                uncorkPending_ = true;
                scheduleFill();
            }
        }
        pa_threaded_mainloop_unlock(loop_);
    }

    void setPeriod(std::uint32_t periodFrames) override {
        pa_threaded_mainloop_lock(loop_);
        if (periodFrames != periodFrames_) {
            const bool shorter = periodFrames < periodFrames_;
            periodFrames_ = periodFrames;
            soundWritten_ = 0;
            // The server takes requests in order: the new sizes hold before
            // the flush below asks for a buffer's worth again.
            askBy(false);
            if (shorter && !corked_ && holdsData_) {
                // Music queued with the long period, up to a few hundred
                // milliseconds of it, would play before the click that
                // asked for the short one: it goes, and the click plays at
                // once. Uncorking drops it anyway. The renderer holds a
                // waiting click back from the long renders, so what goes
                // is music alone (or silence in its place).
                dropOperation(pa_stream_flush(stream_, nullptr, nullptr));
                holdsData_ = false;
                scheduleFill();
            }
        }
        pa_threaded_mainloop_unlock(loop_);
    }

    bool isLost() const override { return lost_.load(std::memory_order_acquire); }
    // The library calls stateChanged when the server goes away, or the
    // stream's sink with it.
    bool reportsLoss() const override { return true; }

  private:
    // With the loop's lock held. A sound that starts the stream, or cuts in
    // on a flushed one, starts with the sink at its shortest latency: what
    // the sink has mixed ahead when the sound comes is mixed without it, and
    // the server does not always take that back (under load, a quarter of a
    // click's first 29 ms went missing with the settled sizes).
    void unsettle() {
        soundWritten_ = 0;
        if (settled_) askBy(false);
    }

    // With the loop's lock held: once the sound is well under way, the sink
    // may keep more for itself. A longer latency only makes it mix further
    // ahead; nothing already written is lost.
    void settleAfter(std::size_t written) {
        soundWritten_ += written;
        if (settled_ || periodFrames_ > kPulsePeriodFrames) return;
        if (soundWritten_ >= kSettlePeriods * std::size_t{periodFrames_} * kFrameBytes) askBy(true);
    }

    // With the loop's lock held: the sizes for the current period.
    void askBy(bool settled) {
        settled_ = settled;
        const pa_buffer_attr attributes = bufferFor(periodFrames_, settled);
        dropOperation(pa_stream_set_buffer_attr(stream_, &attributes, nullptr, nullptr));
    }

    void scheduleFill() {
        if (fill_ != nullptr) return;
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
        fill_ = api->defer_new(api, &PulseSoundStream::fillNow, this);
    }

    static void dropOperation(pa_operation* operation) {
        if (operation != nullptr) pa_operation_unref(operation);
    }

    static void stateChanged(pa_stream* stream, void* data) {
        auto* self = static_cast<PulseSoundStream*>(data);
        const pa_stream_state_t state = pa_stream_get_state(stream);
        pa_threaded_mainloop_signal(self->loop_, 0);
        if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) &&
            !self->lost_.exchange(true, std::memory_order_acq_rel)) {
            self->renderer_.streamLost();
        }
    }

    // Thread: the loop's, with its lock held.
    static void fillNow(pa_mainloop_api* api, pa_defer_event* event, void* data) {
        auto* self = static_cast<PulseSoundStream*>(data);
        api->defer_free(event);
        self->fill_ = nullptr;
        if (pa_stream_get_state(self->stream_) != PA_STREAM_READY) return;
        std::size_t bytes = pa_stream_writable_size(self->stream_);
        if (bytes == static_cast<std::size_t>(-1)) return;
        if (self->uncorkPending_) {
            // Right after a flush the server has not asked for the bytes it
            // dropped yet; it will, and the library counts what is written
            // ahead against that request, so the buffer stays as long.
            const std::size_t prebuffer = std::size_t{self->periodFrames_} * kFrameBytes;
            if (self->soundWritten_ + bytes < prebuffer) bytes = prebuffer - self->soundWritten_;
            writable(self->stream_, bytes, self);
            self->uncorkPending_ = false;
            dropOperation(pa_stream_cork(self->stream_, 0, nullptr, nullptr));
            return;
        }
        writable(self->stream_, bytes, self);
    }

    // Thread: the loop's, with its lock held. Real-time safe: the render is.
    static void writable(pa_stream* stream, std::size_t bytes, void* data) {
        auto* self = static_cast<PulseSoundStream*>(data);
        // Corked, nothing is played, so nothing is rendered; uncorking
        // writes what may be written then.
        if (self->corked_) return;
        while (bytes >= kFrameBytes) {
            void* buffer = nullptr;
            std::size_t size = bytes;
            if (pa_stream_begin_write(stream, &buffer, &size) < 0 || buffer == nullptr) return;
            size -= size % kFrameBytes;
            if (size == 0) {
                pa_stream_cancel_write(stream);
                return;
            }
            const auto frames = static_cast<std::uint32_t>(size / kFrameBytes);
            if (self->silenced_) {
                std::memset(buffer, 0, size);
            } else {
                self->renderer_.renderInterleaved(static_cast<float*>(buffer), frames);
            }
            if (pa_stream_write(stream, buffer, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
            self->holdsData_ = true;
            self->settleAfter(size);
            bytes -= size;
        }
    }

    pa_threaded_mainloop* const loop_;
    InterleavedRenderer& renderer_;
    pa_stream* stream_ = nullptr;
    std::uint32_t periodFrames_ = 0;  // the loop's lock
    bool silenced_ = false;           // the loop's lock
    bool corked_ = false;             // what we asked for; the loop's lock
    bool uncorkPending_ = false;      // uncorked, but not yet told the server; the loop's lock
    bool settled_ = false;            // asked for by halves; the loop's lock
    std::size_t soundWritten_ =
        0;  // bytes since the sound started or the period changed; the loop's lock
    pa_defer_event* fill_ = nullptr;  // a pending fillNow; the loop's lock
    bool holdsData_ = false;          // written to since the last flush; the loop's lock
    std::atomic<bool> lost_{false};
};

class PulseSoundDevice final : public SoundDevice {
  public:
    std::optional<std::string> begin() override { return connection_.connect(); }

    void end() override { connection_.close(); }

    // A stream that starts corked (PA_STREAM_START_CORKED) came out of
    // its first uncorking at half the level for some 30 ms on PulseAudio
    // 16: the default openCorked, which corks a stream that has played,
    // is used instead.
    Opened open(std::uint32_t periodFrames, InterleavedRenderer& renderer) override {
        // After the server went away the old connection is dead: a new one
        // finds the server once it is back.
        if (auto error = connection_.connect()) return {nullptr, *error};
        auto stream = std::make_unique<PulseSoundStream>(connection_.loop(), renderer);
        if (auto error = stream->open(connection_.context(), periodFrames)) {
            return {nullptr, *error};
        }
        return {std::move(stream), {}};
    }

    bool mayRest() const override { return true; }
    bool restsByCorking() const override { return true; }
    bool changesPeriodInPlace() const override { return true; }

  private:
    PulseConnection connection_;
};

}  // namespace

std::unique_ptr<SoundDevice> makePulseSoundDevice() {
    return std::make_unique<PulseSoundDevice>();
}

bool pulseServerAnswers() {
    PulseConnection probe;
    return !probe.connect().has_value();
}

std::shared_ptr<AudioOutput> makePulseAudioOutput(RestingOutputTimings timings) {
    return std::make_shared<RestingAudioOutput>(makePulseSoundDevice(), timings);
}

}  // namespace varnelo::platform
