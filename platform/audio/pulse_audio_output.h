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
inline constexpr std::uint32_t kPulsePeriodFrames = 128;
// Periods the server holds for us (8.7 ms). The server keeps about half of
// what is beyond two periods in its sink, and wakes that often: with two
// periods nothing is left, the sink runs at its floor (0.5 ms on a null sink,
// two thousand wake-ups a second) and the server spent 10-11 % of a core at
// 20 keys a second for a key to sink time of 10-10.6 ms (p90, 256-frame
// periods). Three periods of 128 frames give the sink 1.45 ms: 5.3-6 % for
// 6-6.7 ms, and no more of our own CPU for twice the requests, measured side
// by side in the headless desktop.
inline constexpr std::uint32_t kPulseBufferPeriods = 3;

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
// RestingAudioOutput). start() fails with the library's message.
// Thread: the owner's.
std::shared_ptr<AudioOutput> makePulseAudioOutput(RestingOutputTimings timings = {
                                                      .promptPeriodFrames = kPulsePeriodFrames,
                                                      .relaxedPeriodFrames = kPulsePeriodFrames});

}  // namespace varnelo::platform
