// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/audio/pulse_audio_output.h"

#include <pulse/pulseaudio.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/audio/stream_policy.h"
#include "platform/audio/written_frames.h"
#include "platform/core/log.h"

namespace varnelo::platform {
namespace {

using Clock = StreamPolicy::Clock;

constexpr std::size_t kFrameBytes = sizeof(float) * kOutputChannels;
constexpr pa_sample_spec kSampleSpec{PA_SAMPLE_FLOAT32NE,
                                     static_cast<std::uint32_t>(kOutputSampleRate),
                                     static_cast<std::uint8_t>(kOutputChannels)};

// The clicks' stream. With PA_STREAM_ADJUST_LATENCY both servers give the
// sink (tlength - 2 minreq) / 2 = kPulseClickSinkFrames and keep the rest
// queued for us, asking for 2048 frames at a time: some 22 requests a
// second while the stream plays.
constexpr std::uint32_t kClickRequestFrames = 2048;
constexpr std::uint32_t kClickTargetFrames = 2 * kClickRequestFrames + 2 * kPulseClickSinkFrames;
// While it rests deeply (see StreamPolicy) it asks for the music's sink
// latency instead, by small requests, so that its queue grows little (none
// comes while it is corked).
constexpr std::uint32_t kClickRestingRequestFrames = 256;
constexpr std::uint32_t kClickRestingTargetFrames =
    2 * kClickRestingRequestFrames + 2 * kPulseMusicSinkFrames;
// The music's: a sink latency of 4096 frames (93 ms), about 370 ms queued,
// asked for 4096 frames at a time.
constexpr std::uint32_t kMusicRequestFrames = 4096;
constexpr std::uint32_t kMusicTargetFrames = 2 * kMusicRequestFrames + 2 * kPulseMusicSinkFrames;

// How much of a click is written at the read index: all of it that can be
// heard (it has fallen by 87 dB after 46 ms), and never more than the
// stream has queued, so that the queue's end stays where it was.
constexpr std::uint32_t kClickSpanFrames = 2048;
// What the clicks' stream keeps of what it wrote: more than it ever has
// queued (a rest's target at most), and a click beyond that.
constexpr std::uint32_t kWrittenFrames = 16384;
static_assert(kWrittenFrames >= kClickRestingTargetFrames + kClickSpanFrames &&
              kWrittenFrames >= kClickTargetFrames + kClickSpanFrames);
// Frames rendered at a time.
constexpr std::uint32_t kChunkFrames = 4096;
// Quieter than this, output cannot be heard (2^-16, below the 16-bit
// floor).
constexpr float kAudibleLevel = 1.0f / 65536.0f;

pa_buffer_attr buffer(std::uint32_t targetFrames, std::uint32_t requestFrames) {
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(targetFrames * kFrameBytes);
    attributes.minreq = static_cast<std::uint32_t>(requestFrames * kFrameBytes);
    attributes.prebuf = attributes.minreq;
    attributes.fragsize = static_cast<std::uint32_t>(-1);
    return attributes;
}

// What a stream of `part` asks for while it plays.
pa_buffer_attr bufferFor(OutputPart part) {
    return part == OutputPart::clicks ? buffer(kClickTargetFrames, kClickRequestFrames)
                                      : buffer(kMusicTargetFrames, kMusicRequestFrames);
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

void dropOperation(pa_operation* operation) {
    if (operation != nullptr) pa_operation_unref(operation);
}

bool audible(const float* interleaved, std::size_t samples) {
    for (std::size_t i = 0; i < samples; ++i) {
        if (std::fabs(interleaved[i]) >= kAudibleLevel) return true;
    }
    return false;
}

}  // namespace

// Everything below runs on the library's thread (its threaded main loop),
// with the loop's lock held, but for start() and stop(), which take it.
struct PulseAudioOutput::Impl {
    struct Stream {
        Stream(OutputPart p, const StreamPolicy::Timings& timings) : part(p), policy(timings) {}
        const OutputPart part;
        StreamPolicy policy;
        pa_stream* stream = nullptr;
        // Frames written at the queue's end since the stream was opened:
        // where the next regular write goes (the clicks' stream writes it
        // by that absolute index; a click written at the read index leaves
        // the end where it was).
        std::uint64_t written = 0;
        // When the server last asked for more: it asks for what its queue
        // lacks of its target length, which it holds once given that. Moved
        // on by the time the stream rested, when nothing played.
        Clock::time_point askedAt{};
        std::uint64_t askedTarget = 0;  // the target length it then held to
        Clock::time_point corkedAt{};
        std::atomic<bool> corked{false};  // read by tests from any thread
        std::atomic<bool> deep{false};    // the same
        // Sounds queued for this stream (any thread) and seen (the loop's).
        std::atomic<std::uint64_t> wakes{0};
        std::uint64_t wakesSeen = 0;
        bool lostBefore = false;  // opened after a loss: music catches up
    };

    Impl(PulseAudioOutput& owner, PulseOutputTimings t)
        : outer(owner),
          timings(t),
          // Made once and kept for the output's life, so that wake() may
          // write to it from any thread at any time.
          wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
          timerFd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)),
          clicks(OutputPart::clicks, policyTimings(t, OutputPart::clicks)),
          music(OutputPart::music, policyTimings(t, OutputPart::music)),
          left(kChunkFrames),
          right(kChunkFrames),
          block(2 * std::size_t{kChunkFrames}),
          history(kWrittenFrames) {}

    ~Impl() {
        end();
        if (wakeFd >= 0) close(wakeFd);
        if (timerFd >= 0) close(timerFd);
    }

    static StreamPolicy::Timings policyTimings(const PulseOutputTimings& t, OutputPart part) {
        const bool isClicks = part == OutputPart::clicks;
        const std::uint32_t queuedFrames = isClicks ? kClickTargetFrames : kMusicTargetFrames;
        return {.restAfter = isClicks ? t.restAfter : t.musicRestAfter,
                .queued = std::chrono::microseconds(std::uint64_t{queuedFrames} * 1000000 /
                                                    kOutputSampleRate),
                .retryAfter = t.retryAfter,
                // The music's latency is long whether it plays or rests.
                .deepRestAfter = isClicks ? StreamPolicy::Clock::duration(t.deepRestAfter)
                                          : StreamPolicy::Clock::duration::zero()};
    }

    Stream& streamOf(OutputPart part) { return part == OutputPart::clicks ? clicks : music; }

    // ---- start and stop (the owner's thread) ----

    std::optional<std::string> begin(AudioRenderSource& renderSource) {
        if (wakeFd < 0 || timerFd < 0) return "the sound output's timers could not be made";
        source = &renderSource;
        // What was asked of a stopped output is not this start's business.
        std::uint64_t stale = 0;
        while (read(wakeFd, &stale, sizeof stale) > 0) {
        }
        for (Stream* s : {&clicks, &music}) {
            s->policy = StreamPolicy(policyTimings(timings, s->part));
            s->wakesSeen = s->wakes.load(std::memory_order_acquire);
            s->lostBefore = false;
        }
        history.clear();
        armed = {};
        reconnecting = false;
        lastMusicRender = Clock::now();
        loop = pa_threaded_mainloop_new();
        if (loop == nullptr) return "PulseAudio: out of memory";
        pa_threaded_mainloop_set_name(loop, "sound-render");
        if (pa_threaded_mainloop_start(loop) < 0)
            return "PulseAudio: the client thread could not start";
        pa_threaded_mainloop_lock(loop);
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
        wakeEvent = api->io_new(api, wakeFd, PA_IO_EVENT_INPUT, &Impl::onWakeFd, this);
        timerEvent = api->io_new(api, timerFd, PA_IO_EVENT_INPUT, &Impl::onTimerFd, this);
        std::optional<std::string> error = connect();
        if (!error) {
            openStream(clicks);
            openStream(music);
            // Both streams play, or one has failed.
            for (;;) {
                const auto ready = [](const Stream& s) {
                    return s.stream != nullptr && pa_stream_get_state(s.stream) == PA_STREAM_READY;
                };
                const auto failed = [](const Stream& s) {
                    return s.stream == nullptr || !PA_STREAM_IS_GOOD(pa_stream_get_state(s.stream));
                };
                if (failed(clicks) || failed(music)) {
                    error = pulseMessage(context, "PulseAudio: the stream could not be connected");
                    break;
                }
                if (ready(clicks) && ready(music)) break;
                pa_threaded_mainloop_wait(loop);
            }
        }
        pa_threaded_mainloop_unlock(loop);
        return error;
    }

    void end() {
        if (loop != nullptr) {
            // No render runs once the lock is ours, and none after.
            pa_threaded_mainloop_lock(loop);
            closeStream(clicks);
            closeStream(music);
            dropContext();
            pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
            if (wakeEvent != nullptr) api->io_free(wakeEvent);
            if (timerEvent != nullptr) api->io_free(timerEvent);
            wakeEvent = timerEvent = nullptr;
            pa_threaded_mainloop_unlock(loop);
            pa_threaded_mainloop_stop(loop);
            pa_threaded_mainloop_free(loop);
            loop = nullptr;
            const itimerspec disarmed{};
            timerfd_settime(timerFd, 0, &disarmed, nullptr);
        }
        source = nullptr;
    }

    // ---- the connection ----

    // Connects and waits until the context is ready; with the lock held.
    // Thread: the owner's (start).
    std::optional<std::string> connect() {
        if (!makeContext()) return pulseMessage(context, "PulseAudio: no sound server");
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY) return std::nullopt;
            if (!PA_CONTEXT_IS_GOOD(state)) {
                std::string error = pulseMessage(context, "PulseAudio: the connection failed");
                dropContext();
                return error;
            }
            pa_threaded_mainloop_wait(loop);
        }
    }

    bool makeContext() {
        dropContext();
        pa_proplist* properties = applicationProperties();
        context =
            pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), "Varnelo", properties);
        pa_proplist_free(properties);
        if (context == nullptr) return false;
        pa_context_set_state_callback(context, &Impl::contextChanged, this);
        // Never start a server: where none runs, the program plays
        // through something else.
        return pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    }

    void dropContext() {
        if (context == nullptr) return;
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
    }

    static void contextChanged(pa_context* changed, void* data) {
        auto* self = static_cast<Impl*>(data);
        pa_threaded_mainloop_signal(self->loop, 0);
        const pa_context_state_t state = pa_context_get_state(changed);
        if (state == PA_CONTEXT_READY) {
            if (!self->reconnecting) return;  // start() opens the streams itself
            // Reconnected: the streams that wait for it are opened.
            self->reconnecting = false;
            logLine("audio: the sound server is back");
            for (Stream* s : {&self->clicks, &self->music}) {
                if (s->stream == nullptr && s->policy.state() == StreamPolicy::State::closed)
                    self->openStream(*s);
            }
        } else if (!PA_CONTEXT_IS_GOOD(state)) {
            self->connectionLost();
        }
    }

    void connectionLost() {
        const auto now = Clock::now();
        bool any = false;
        for (Stream* s : {&clicks, &music}) {
            if (s->policy.state() == StreamPolicy::State::closed && s->stream == nullptr) continue;
            closeStream(*s);
            s->policy.lost(now);
            s->lostBefore = true;
            any = true;
        }
        if (any) logLine("audio: the sound server went away; trying it again");
        armTimer();
    }

    // ---- the streams ----

    // Makes `s` and connects it; its state callback reports the outcome.
    void openStream(Stream& s) {
        closeStream(s);
        if (context == nullptr || pa_context_get_state(context) != PA_CONTEXT_READY) return;
        const bool isClicks = s.part == OutputPart::clicks;
        pa_proplist* properties = pa_proplist_new();
        pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, isClicks ? "Key clicks" : "Music");
        pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "event");
        s.stream = pa_stream_new_with_proplist(context, isClicks ? "Key clicks" : "Music",
                                               &kSampleSpec, nullptr, properties);
        pa_proplist_free(properties);
        if (s.stream == nullptr) {
            s.policy.openFailed(Clock::now());
            return;
        }
        s.policy.opening();
        pa_stream_set_state_callback(s.stream, &Impl::streamChanged, this);
        pa_stream_set_write_callback(s.stream, &Impl::writable, this);
        s.written = 0;
        s.askedAt = Clock::time_point{};
        s.askedTarget = 0;
        if (isClicks) history.clear();
        const pa_buffer_attr attributes = bufferFor(s.part);
        // No timing updates: the server's requests say how much it holds
        // (see clickQueue), and the updates would wake both sides dozens of
        // times a second.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_playback(s.stream, nullptr, &attributes, flags, nullptr, nullptr) <
            0) {
            closeStream(s);
            s.policy.openFailed(Clock::now());
        }
    }

    void closeStream(Stream& s) {
        if (s.stream == nullptr) return;
        pa_stream_set_state_callback(s.stream, nullptr, nullptr);
        pa_stream_set_write_callback(s.stream, nullptr, nullptr);
        pa_stream_disconnect(s.stream);
        pa_stream_unref(s.stream);
        s.stream = nullptr;
        s.corked.store(false, std::memory_order_release);
        s.deep.store(false, std::memory_order_release);
    }

    static void streamChanged(pa_stream* changed, void* data) {
        auto* self = static_cast<Impl*>(data);
        pa_threaded_mainloop_signal(self->loop, 0);
        Stream& s = changed == self->clicks.stream ? self->clicks : self->music;
        if (changed != s.stream) return;
        const pa_stream_state_t state = pa_stream_get_state(changed);
        const auto now = Clock::now();
        if (state == PA_STREAM_READY) {
            self->outer.openings_.fetch_add(1, std::memory_order_relaxed);
            if (s.part == OutputPart::clicks) {
                // Clicks queued while no stream played are over.
                self->renderIntoNothing(OutputPart::clicks, kClickSpanFrames);
            } else if (s.lostBefore) {
                self->catchUp();
            }
            s.lostBefore = false;
            s.policy.opened(now);
            self->armTimer();
        } else if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            self->closeStream(s);
            s.lostBefore = true;
            self->act(s, s.policy.lost(now), now);
        }
    }

    // ---- events from other threads, and time ----

    static void onWakeFd(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* data) {
        std::uint64_t count = 0;
        while (read(fd, &count, sizeof count) > 0) {
        }
        auto* self = static_cast<Impl*>(data);
        const auto now = Clock::now();
        for (Stream* s : {&self->clicks, &self->music}) {
            const std::uint64_t wakes = s->wakes.load(std::memory_order_acquire);
            if (wakes == s->wakesSeen) continue;
            s->wakesSeen = wakes;
            self->act(*s, s->policy.soundQueued(s->part == OutputPart::clicks, now), now);
        }
        self->armTimer();
    }

    static void onTimerFd(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* data) {
        std::uint64_t expirations = 0;
        while (read(fd, &expirations, sizeof expirations) > 0) {
        }
        auto* self = static_cast<Impl*>(data);
        const auto now = Clock::now();
        for (Stream* s : {&self->clicks, &self->music}) self->act(*s, s->policy.due(now), now);
        self->armTimer();
    }

    // The timer goes off when the earlier stream has something due.
    void armTimer() {
        const Clock::time_point next = std::min(clicks.policy.nextDue(), music.policy.nextDue());
        itimerspec spec{};
        if (next != Clock::time_point::max()) {
            const auto ns = std::max<std::int64_t>(
                1, std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch())
                       .count());
            spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
            spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        if (spec.it_value.tv_sec == armed.tv_sec && spec.it_value.tv_nsec == armed.tv_nsec) return;
        armed = spec.it_value;
        timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &spec, nullptr);
    }

    // Does what the policy said.
    void act(Stream& s, StreamPolicy::Action action, Clock::time_point now) {
        switch (action) {
            case StreamPolicy::Action::none:
                return;
            case StreamPolicy::Action::wakeDeeply: {
                // The server takes the two in turn: the stream plays with
                // its short latency from its first render on.
                const pa_buffer_attr playing = bufferFor(s.part);
                dropOperation(pa_stream_set_buffer_attr(s.stream, &playing, nullptr, nullptr));
                s.deep.store(false, std::memory_order_release);
                [[fallthrough]];
            }
            case StreamPolicy::Action::uncork:
                s.corked.store(false, std::memory_order_release);
                dropOperation(pa_stream_cork(s.stream, 0, &Impl::uncorkTaken, this));
                return;
            case StreamPolicy::Action::cork:
                dropOperation(pa_stream_cork(s.stream, 1, nullptr, nullptr));
                s.corked.store(true, std::memory_order_release);
                s.corkedAt = now;
                return;
            case StreamPolicy::Action::deepen: {
                const pa_buffer_attr resting =
                    buffer(kClickRestingTargetFrames, kClickRestingRequestFrames);
                dropOperation(pa_stream_set_buffer_attr(s.stream, &resting, nullptr, nullptr));
                s.deep.store(true, std::memory_order_release);
                return;
            }
            case StreamPolicy::Action::writeClick:
                writeClick(now);
                return;
            case StreamPolicy::Action::dropClick:
                renderIntoNothing(OutputPart::clicks, kClickSpanFrames);
                return;
            case StreamPolicy::Action::reopen:
                reopen(s);
                return;
        }
    }

    static void uncorkTaken(pa_stream* taken, int success, void* data) {
        auto* self = static_cast<Impl*>(data);
        Stream& s = taken == self->clicks.stream ? self->clicks : self->music;
        if (taken != s.stream || !success) return;
        const auto now = Clock::now();
        // Nothing played while it rested.
        if (s.askedAt != Clock::time_point{}) s.askedAt += now - s.corkedAt;
        self->act(s, s.policy.uncorked(now), now);
        self->armTimer();
    }

    void reopen(Stream& s) {
        if (context != nullptr && pa_context_get_state(context) == PA_CONTEXT_READY) {
            openStream(s);
            return;
        }
        // The connection went with the server: a new one opens the closed
        // streams once it is ready (contextChanged).
        if (context == nullptr || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
            reconnecting = true;
            if (!makeContext()) {
                dropContext();
                s.policy.openFailed(Clock::now());
            }
        }
    }

    // ---- rendering ----

    // Renders `frames` frames of `part` into block (interleaved).
    void render(OutputPart part, std::uint32_t frames) {
        float* channels[kOutputChannels] = {left.data(), right.data()};
        source->renderPart(part, channels, kOutputChannels, frames);
        for (std::uint32_t i = 0; i < frames; ++i) {
            block[2 * i] = left[i];
            block[2 * i + 1] = right[i];
        }
        if (part == OutputPart::music) lastMusicRender = Clock::now();
    }

    void renderIntoNothing(OutputPart part, std::uint64_t frames) {
        for (std::uint64_t done = 0; done < frames;) {
            const auto n =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(frames - done, kChunkFrames));
            render(part, n);
            done += n;
        }
    }

    // Before a stream plays after a stretch in which none did: renders, into
    // nothing, as much music as the stretch lasted (at most longestCatchUp).
    void catchUp() {
        const auto gap = std::clamp<Clock::duration>(
            Clock::now() - lastMusicRender, Clock::duration::zero(), timings.longestCatchUp);
        const auto frames = static_cast<std::uint64_t>(std::chrono::duration<double>(gap).count() *
                                                       kOutputSampleRate);
        renderIntoNothing(OutputPart::music, frames);
    }

    // The server asks for `bytes` more at the queue's end.
    static void writable(pa_stream* asking, std::size_t bytes, void* data) {
        auto* self = static_cast<Impl*>(data);
        Stream& s = asking == self->clicks.stream ? self->clicks : self->music;
        if (asking != s.stream) return;
        const auto now = Clock::now();
        s.askedAt = now;
        // The server asks for what its queue lacks of the target it holds
        // to; a target changed since is reached by later requests only.
        const pa_buffer_attr* attributes = pa_stream_get_buffer_attr(asking);
        s.askedTarget = attributes != nullptr ? attributes->tlength / kFrameBytes : 0;
        bool heard = false;
        const bool isClicks = s.part == OutputPart::clicks;
        while (bytes >= kFrameBytes) {
            const auto frames = static_cast<std::uint32_t>(
                std::min<std::size_t>(bytes / kFrameBytes, kChunkFrames));
            // The clicks' stream goes on with what is left of the clicks
            // written at its read index (all but silence by now): their
            // voices play to their ends, and free their places for the next.
            self->render(s.part, frames);
            const std::size_t size = std::size_t{frames} * kFrameBytes;
            // The clicks' stream goes back to the queue's end by its absolute
            // index after a click written at the read index: PipeWire's
            // pulse server reads PA_SEEK_RELATIVE_END as relative to the
            // read index.
            const auto offset = isClicks ? static_cast<std::int64_t>(s.written * kFrameBytes) : 0;
            if (pa_stream_write(asking, self->block.data(), size, nullptr, offset,
                                isClicks ? PA_SEEK_ABSOLUTE : PA_SEEK_RELATIVE) < 0)
                return;
            if (isClicks) self->history.write(s.written, frames, self->block.data());
            heard = heard || audible(self->block.data(), 2 * std::size_t{frames});
            s.written += frames;
            bytes -= size;
        }
        if (heard) s.policy.heard(now);
    }

    // Frames the server holds for the clicks' stream now, beyond the sink:
    // what it held when it last asked, and what it was then given, less
    // what has played since.
    std::uint64_t clickQueue(Clock::time_point now) const {
        const Stream& s = clicks;
        if (s.askedAt == Clock::time_point{}) return 0;
        const std::uint64_t target = s.askedTarget;
        const auto played = static_cast<std::uint64_t>(
            std::chrono::duration<double>(now - s.askedAt).count() * kOutputSampleRate);
        return played >= target ? 0 : target - played;
    }

    // Writes the click just queued at the read index, over what was queued
    // there, which it carries along.
    void writeClick(Clock::time_point now) {
        Stream& s = clicks;
        const std::uint64_t queued = std::min<std::uint64_t>(clickQueue(now), s.written);
        const std::uint64_t from = s.written - queued;
        // All of the click that can be heard, within the queue when it can:
        // a block that reached past the queue's end would lose what does to
        // the next regular write, which goes back to that end.
        const auto span = static_cast<std::uint32_t>(
            queued >= kClickSpanFrames / 2 ? std::min<std::uint64_t>(queued, kClickSpanFrames)
                                           : kClickSpanFrames);
        render(OutputPart::clicks, span);
        history.addTo(from, span, block.data());
        if (pa_stream_write(s.stream, block.data(), std::size_t{span} * kFrameBytes, nullptr, 0,
                            PA_SEEK_RELATIVE_ON_READ) < 0)
            return;
        history.write(from, span, block.data());
        // A block longer than the queue moved its end.
        if (from + span > s.written) s.written = from + span;
        outer.clicksWritten_.fetch_add(1, std::memory_order_relaxed);
        s.policy.heard(now);
    }

    PulseAudioOutput& outer;
    const PulseOutputTimings timings;
    AudioRenderSource* source = nullptr;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    bool reconnecting = false;  // a new connection opens the closed streams
    const int wakeFd;
    const int timerFd;
    pa_io_event* wakeEvent = nullptr;
    pa_io_event* timerEvent = nullptr;
    timespec armed{};
    Stream clicks;
    Stream music;
    // The loop's thread only.
    std::vector<float> left;
    std::vector<float> right;
    std::vector<float> block;
    WrittenFrames history;  // what the clicks' stream wrote
    Clock::time_point lastMusicRender = Clock::now();
};

PulseAudioOutput::PulseAudioOutput(PulseOutputTimings timings)
    : impl_(std::make_unique<Impl>(*this, timings)) {}

PulseAudioOutput::~PulseAudioOutput() = default;

std::optional<std::string> PulseAudioOutput::start(AudioRenderSource& source) {
    if (impl_->source != nullptr) return std::nullopt;
    openings_.store(0, std::memory_order_relaxed);
    clicksWritten_.store(0, std::memory_order_relaxed);
    if (auto error = impl_->begin(source)) {
        impl_->end();
        return error;
    }
    return std::nullopt;
}

void PulseAudioOutput::stop() {
    impl_->end();
}

void PulseAudioOutput::wake(OutputPart part, SoundUrgency) {
    impl_->streamOf(part).wakes.fetch_add(1, std::memory_order_acq_rel);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(impl_->wakeFd, &one, sizeof one);
}

bool PulseAudioOutput::isCorked(OutputPart part) const {
    return impl_->streamOf(part).corked.load(std::memory_order_acquire);
}

bool PulseAudioOutput::restsDeeply() const {
    return impl_->clicks.deep.load(std::memory_order_acquire);
}

bool pulseServerAnswers() {
    pa_mainloop* loop = pa_mainloop_new();
    if (loop == nullptr) return false;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Varnelo");
    bool ready = false;
    if (context != nullptr &&
        pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY) {
                ready = true;
                break;
            }
            if (!PA_CONTEXT_IS_GOOD(state)) break;
            if (pa_mainloop_iterate(loop, 1, nullptr) < 0) break;
        }
        pa_context_disconnect(context);
    }
    if (context != nullptr) pa_context_unref(context);
    pa_mainloop_free(loop);
    return ready;
}

std::shared_ptr<AudioOutput> makePulseAudioOutput(PulseOutputTimings timings) {
    return std::make_shared<PulseAudioOutput>(timings);
}

}  // namespace varnelo::platform
