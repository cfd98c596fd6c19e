// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The sound server's output, through its own client library (libpulse,
// which PipeWire's pulse server speaks too): the clicks and the music as two
// streams of the server.
//
// The clicks' stream keeps a long queue of silence, so the server seldom
// asks for more, with a short sink latency; each click is written at the
// stream's read index over the silence it replaces (with the tail of a click
// just before it), and is heard at the sink's next mix. A click appended
// instead would wait for the whole queue, which would then have to be tiny,
// driving the sink to wake thousands of times a second. The music, echo and
// reverb and all, needs no such haste: it is appended to a stream with a
// long buffer. Each stream rests corked while it has nothing audible to
// play, costing neither side anything and keeping its place in the user's
// mixer, and wakes as StreamPolicy says.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio/audio_output.h"

namespace varnelo::platform {

struct PulseOutputTimings {
    // Nothing audible for this long, and the clicks' stream rests: a pause
    // in typing shorter than that keeps the next click as prompt as any.
    std::chrono::milliseconds restAfter{2000};
    // The same for the music's stream, which has no such haste: its sounds
    // wait for the server's next request in any case. While nobody types,
    // an idle note comes about every 20 s and rings for some 9 s with its
    // echo and reverb; each second the stream plays beyond that costs the
    // server as much as one that is heard.
    std::chrono::milliseconds musicRestAfter{500};
    // Rested this long, and the clicks' stream lets go of its short latency
    // (see StreamPolicy): a pause in typing is mostly shorter.
    std::chrono::milliseconds deepRestAfter{10000};
    // How soon a stream lost with its server is tried again.
    std::chrono::milliseconds retryAfter{500};
    // The most time that music queued while no stream played is aged by
    // before a new stream plays it, so that it is over, as it would be had
    // a stream played it, rather than heard late all at once.
    std::chrono::milliseconds longestCatchUp{10000};
};

// Frames the server gives the sink of each stream while it plays: the
// clicks' 256 (5.8 ms; a quantum of 256 on PipeWire) with about 100 ms
// queued beyond it; the music's 4096 (93 ms).
inline constexpr std::uint32_t kPulseClickSinkFrames = 256;
inline constexpr std::uint32_t kPulseMusicSinkFrames = 4096;

class PulseAudioOutput final : public AudioOutput {
  public:
    explicit PulseAudioOutput(PulseOutputTimings timings = {});
    ~PulseAudioOutput() override;
    PulseAudioOutput(const PulseAudioOutput&) = delete;
    PulseAudioOutput& operator=(const PulseAudioOutput&) = delete;

    // Connects to the server (never starting one) and opens both streams,
    // playing: a failure is the start's failure, with the library's
    // message. Starting a started output does nothing.
    // Thread: the owner's. Real-time safe: no.
    std::optional<std::string> start(AudioRenderSource& source) override;
    // Closes both streams and the connection; no render runs after.
    // Thread: the owner's, never the render thread. Real-time safe: no.
    void stop() override;
    // Tells the library's thread, without waiting for it: a click is
    // written at once, a resting stream wakes.
    // Thread: any but the render thread. Real-time safe: no (one write to
    // an eventfd).
    void wake(OutputPart part, SoundUrgency urgency) override;

    // For tests and figures. Thread: any.
    // Whether the stream of `part` rests corked.
    bool isCorked(OutputPart part) const;
    // Whether the clicks' stream rests deeply, its short latency let go.
    bool restsDeeply() const;
    // Streams opened since the last start (two at each start).
    std::uint64_t openings() const { return openings_.load(std::memory_order_relaxed); }
    // Clicks written at the read index since the last start.
    std::uint64_t clicksWritten() const { return clicksWritten_.load(std::memory_order_relaxed); }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::atomic<std::uint64_t> openings_{0};
    std::atomic<std::uint64_t> clicksWritten_{0};
};

// Whether a sound server answers on this session's socket, asked without
// starting one. Thread: any. Takes as long as one connection attempt.
bool pulseServerAnswers();

// An output on the sound server (see PulseAudioOutput).
// Thread: the owner's.
std::shared_ptr<AudioOutput> makePulseAudioOutput(PulseOutputTimings timings = {});

}  // namespace varnelo::platform
