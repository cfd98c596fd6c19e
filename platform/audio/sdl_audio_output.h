#pragma once
// The sound device, through SDL2's audio (PipeWire, PulseAudio, ALSA, JACK).

#include <memory>

#include "platform/audio/audio_output.h"

namespace varnelo::platform {

// Frames per device period that we ask for: small, so that a click is heard
// soon after its key.
inline constexpr int kSdlRequestedBufferFrames = 256;

// An output on the default device at 44 100 Hz, stereo, float, with a
// 256-frame buffer request. start() fails with SDL's own message when the
// audio subsystem cannot be initialised or the device cannot be opened.
// Thread: the owner's.
std::shared_ptr<AudioOutput> makeSdlAudioOutput();

}  // namespace varnelo::platform
