#pragma once
// The sound device through the sound server's own client library (libpulse,
// which PipeWire's pulse server speaks too): one stream with explicit buffer
// sizes, so the server wakes us once a period and no more, and corked while
// nothing can be heard, so that resting costs neither side anything and the
// stream keeps its place in the user's mixer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio/audio_output.h"
#include "platform/audio/resting_audio_output.h"

namespace varnelo::platform {

// Frames per period: small, so that a click is heard soon after its key.
// The server asks for one whenever one has played.
inline constexpr std::uint32_t kPulsePeriodFrames = 256;
// Periods the server holds for us (11.6 ms). The server keeps about half of
// what is beyond two periods for its sink and wakes that often; with two,
// the sink runs at its floor (0.5 ms on a null sink), which is most of the
// server's cost while someone types (10-11 % of a core at 20 keys a second,
// key to sink 10 ms at p90). Three periods of 128 frames cost it half that
// and were 4 ms quicker, but the first three periods of a sound that uncorks
// the stream then reach the sink 10-15 % quieter (four periods of 256: half
// as loud), as the device test's dry-level check shows; so two it is. Two
// periods and a sink latency of 128 frames halve the server's share too,
// but cost 2 ms at p90 and a quarter of a click's first 29 ms at the sink.
inline constexpr std::uint32_t kPulseBufferPeriods = 2;
// Frames per period while only music plays and nobody types (186 ms): the
// server asks five times a second rather than 170 (at rest: 19 wake-ups a
// second in all, against 24 with 4096 frames). The next click drops what is
// queued, up to 0.38 s of a soft note's tail, and brings the short period
// back on the same stream.
inline constexpr std::uint32_t kPulseRelaxedPeriodFrames = 8192;

// The sound server's device. begin() connects to the server (never starting
// one), open() makes a playback stream on the default sink; every stream
// renders on the one thread of the library's threaded main loop, so two
// streams never call the renderer at the same time. Streams rest by corking.
// Thread: one caller at a time (the resting output's controller).
std::unique_ptr<SoundDevice> makePulseSoundDevice();

// Whether a sound server answers on this session's socket, asked without
// starting one. Thread: any. Takes as long as one connection attempt.
bool pulseServerAnswers();

// An output on the sound server: starts corked, uncorks for each sound and
// corks again two seconds after its output became inaudible (see
// RestingAudioOutput); music that uncorks it while nobody types plays with
// the long period. start() fails with the library's message.
// Thread: the owner's.
std::shared_ptr<AudioOutput> makePulseAudioOutput(
    RestingOutputTimings timings = {.promptPeriodFrames = kPulsePeriodFrames,
                                    .relaxedPeriodFrames = kPulseRelaxedPeriodFrames});

}  // namespace varnelo::platform
