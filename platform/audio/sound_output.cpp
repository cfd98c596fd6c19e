/*
 * A non-empty SDL_AUDIODRIVER decides first, so no server is tried then; otherwise the answer of
 * pulseServerAnswers() chooses between the two outputs. Each branch logs its choice before
 * building the output, so the line precedes any start.
 */
#include "platform/audio/sound_output.h"

#include <cstdlib>

#include "platform/audio/pulse_audio_output.h"
#include "platform/audio/sdl_audio_output.h"
#include "platform/core/log.h"

namespace varnelo::platform {

std::shared_ptr<AudioOutput> makeSoundOutput() {
    const char* forced = std::getenv("SDL_AUDIODRIVER");
    if (forced != nullptr && *forced != '\0') {
        logLine(std::string("audio: playing through SDL (SDL_AUDIODRIVER=") + forced + ")");
        return makeSdlAudioOutput();
    }
    if (pulseServerAnswers()) {
        logLine("audio: playing through the sound server (libpulse)");
        return makePulseAudioOutput();
    }
    logLine("audio: no sound server answers; playing through SDL (ALSA or JACK)");
    return makeSdlAudioOutput();
}

}  // namespace varnelo::platform
