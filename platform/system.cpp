// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/system.h"

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/audio/pulse_audio_output.h"
#include "platform/audio/sdl_audio_output.h"
#include "platform/core/log.h"
#include "platform/core/main_queue.h"
#include "platform/keys/key_source.h"
#include "platform/keys/keyboard_access.h"
#include "platform/tray/dbus_tray.h"

namespace varnelo::platform {

namespace {

// Seconds since the system clock's epoch, with the fraction kept. This clock can be set back, so
// differences may be negative.
double systemWallClock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

System makeSystem() {
    // Static so that it remains valid after this function returns.
    static QueueScheduler scheduler;
    return System{
        .mainQueue = MainQueue::shared(),
        .scheduler = scheduler,
        .soundOutput = makeSoundOutput,
        .keys =
            KeyInput{
                .canObserveKeys = canObserveKeys,
                .requestKeyboardAccess = [] { requestKeyboardAccess(); },
                .makeKeyMonitor = [] { return makeKeyMonitor(MainQueue::shared()); },
            },
        .wallClock = systemWallClock,
        // The system's unseeded generator.
        .randomBelow = [](std::uint32_t n) -> std::uint32_t { return arc4random_uniform(n); },
        .makeTray = []() -> std::shared_ptr<tray::TrayPlatform> {
            return std::make_shared<tray::DbusTray>();
        },
    };
}

}  // namespace

const System& machine() {
    static const System* machine = new System(makeSystem());  // lives as long as the process
    return *machine;
}

// A non-empty SDL_AUDIODRIVER wins before the sound server is even asked; an empty one counts as
// unset.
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

void prepareForProcessEnd() {
    leaveSoundDevicesToTheProcessEnd();
}

std::unique_ptr<KeyMonitor> makeKeyMonitor(MainQueue& queue) {
    KeySourceProbes probes = systemKeySourceProbes();
    const KeySource* source = chooseKeySource(probes);
    if (!source) {
        logLine("Key monitor: no key source can observe key presses");
        return nullptr;
    }
    return source->makeMonitor(queue.context(), probes.env);
}

bool canObserveKeys() {
    return chooseKeySource(systemKeySourceProbes()) != nullptr;
}

}  // namespace varnelo::platform
