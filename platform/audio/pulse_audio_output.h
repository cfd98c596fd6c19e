#pragma once
// The sound device through the sound server's own client library (libpulse,
// which PipeWire's pulse server speaks too): one stream with explicit buffer
// sizes, so the server wakes us once per request and no more, and corked while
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
// The server asks for a period whenever one has played; once a sound is
// under way, for half a period (see kPulseBufferPeriods).
inline constexpr std::uint32_t kPulsePeriodFrames = 256;
// Periods the server holds for us (11.6 ms). The server's sink keeps about
// half of what is beyond two requests for itself and wakes that often.
// Asked for whole periods, its sink runs at its floor (0.5 ms on a null
// sink), which was most of the server's cost while someone types (9-11 % of
// a core at 20 keys a second, key to sink 11 ms at p90); asked for half
// periods, it keeps a quarter of the buffer, wakes every 2.9 ms, costs
// about half as much, and a click waits less for its request (key to sink
// 4.6-7.7 ms at p90). PipeWire's pulse server reads those sizes as a graph
// quantum of 128 frames (256 with whole periods).
// A sound that starts the stream finds the sink at its floor all the same,
// and is written before the uncorking: a sink that has mixed ahead without
// it does not always take that back (under load, the click lost a quarter
// of its first 29 ms), so the halves begin some 35 ms into the sound. More
// periods cost a period of delay each; three of 128 frames, a request each,
// were 1.6 ms quicker but cost the server a third more.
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
