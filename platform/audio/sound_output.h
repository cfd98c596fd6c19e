#pragma once
// The one place that picks how the application reaches the speakers.

#include <memory>

#include "platform/audio/audio_output.h"

namespace varnelo::platform {

// The sound device: the sound server through its own client library when
// one answers (PulseAudio, or PipeWire's pulse server), SDL2 otherwise (a
// bare ALSA card, JACK) or when SDL_AUDIODRIVER names a driver. Chosen each
// time it is called, that is at each engine start, and said in the log.
// Thread: the owner's. Takes as long as one connection attempt.
std::shared_ptr<AudioOutput> makeSoundOutput();

}  // namespace varnelo::platform
