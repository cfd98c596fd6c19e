// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The sound device, through SDL2's audio (PipeWire, PulseAudio, ALSA, JACK).

#include <cstdint>
#include <memory>

#include "platform/audio/audio_output.h"

namespace varnelo::platform {

// Frames per device period that we ask for: small, so that a click is heard
// soon after its key.
inline constexpr std::uint32_t kSdlRequestedBufferFrames = 256;
// Frames per period while the device rests: about 372 ms. The sound server
// then wakes us a sixty-fourth as often; only the idle notes, at least 3.2 s
// apart and with no beat to keep, come late by it.
inline constexpr std::uint32_t kSdlRelaxedBufferFrames = 16384;

// An output on the default device at 44 100 Hz, stereo, float, with a
// 256-frame buffer request. After two seconds of inaudible output the
// device is opened again with the long period, and a click brings the short
// one back (see RestingAudioOutput), except with SDL's file-writing driver.
// start() fails with SDL's own message when the audio subsystem cannot be
// initialised or the device cannot be opened. Thread: the owner's.
std::shared_ptr<AudioOutput> makeSdlAudioOutput();

// The process is ending: from now on an SDL device that is let go is only
// paused (no callback runs after that), and is closed by the kernel with the
// process. SDL waits out twice a device's buffer before it closes one, 0.7 s
// at the resting period, which would hold the exit up for nothing; an
// output stopped after this is not to be started again.
// Thread: any.
void leaveSoundDevicesToTheProcessEnd();

}  // namespace varnelo::platform
