// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The machine the program runs on, as the layers above see it: each piece
// behind a small interface. system.cpp is the one place that picks the
// Linux backends (the sound server or SDL, the D-Bus tray, the key source
// from the list in keys/key_source.h, the system clock, the OS's
// randomness); the engine and the menu bar are handed what it picked, and
// tests hand them doubles instead.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/audio/audio_output.h"
#include "platform/core/executor.h"
#include "platform/core/scheduler.h"
#include "platform/keys/key_monitor.h"
#include "platform/tray/tray.h"

namespace varnelo::platform {

class MainQueue;

// Key presses, as the engine needs them.
struct KeyInput {
    // Whether key presses made in any application can be observed: the
    // keyboard access the engine needs. Briefly opens the keyboard devices
    // and the X display.
    // Thread: any. Real-time safe: no.
    std::function<bool()> canObserveKeys;
    // Tells the user how to grant keyboard access; nothing is answered.
    // Thread: main thread.
    std::function<void()> requestKeyboardAccess;
    // A stopped key monitor on the main thread, or null when no backend can
    // observe key presses.
    // Thread: main thread.
    std::function<std::unique_ptr<KeyMonitor>()> makeKeyMonitor;
};

struct System {
    // The main thread: the GLib main loop of the default main context.
    TimedExecutor& mainQueue;
    // Repetitions on the main queue and the serial queues, on their own
    // deadlines.
    Scheduler& scheduler;
    // The sound device, picked again at each call (each engine start) and
    // said in the log.
    AudioOutputFactory soundOutput;
    KeyInput keys;
    // Wall-clock seconds since 1970-01-01 00:00 UTC, with fractions.
    // Thread: any.
    std::function<double()> wallClock;
    // A uniformly distributed integer from 0 to n - 1 (n > 0), from the OS's
    // generator. Each draw is a system call: never on the audio thread.
    // Thread: any.
    std::function<std::uint32_t(std::uint32_t n)> randomBelow;
    // The desktop's tray (StatusNotifierItem and dbusmenu on the session
    // bus), made afresh at each call.
    // Thread: main thread.
    std::function<std::shared_ptr<tray::TrayPlatform>()> makeTray;
};

// This machine's, made on the first call; it lives as long as the process.
// Thread: any.
const System& machine();

// The sound device: the sound server through its own client library when
// one answers (PulseAudio, or PipeWire's pulse server), SDL2 otherwise (a
// bare ALSA card, JACK) or when SDL_AUDIODRIVER names a driver. Chosen each
// time it is called and said in the log.
// Thread: the owner's. Takes as long as one connection attempt.
std::shared_ptr<AudioOutput> makeSoundOutput();

// The key monitor the session allows (see chooseKeySource) on `queue`'s
// main context, made stopped; null when no backend can observe key presses.
// Thread: any (the monitor is then used on the queue's thread).
std::unique_ptr<KeyMonitor> makeKeyMonitor(MainQueue& queue);

// The process is about to end: a backend that would wait at its last close
// leaves that close to the kernel (see leaveSoundDevicesToTheProcessEnd).
// Thread: any.
void prepareForProcessEnd();

// Whether this process can observe key presses made in any application, by
// the same rules as makeKeyMonitor: the Linux form of being trusted for
// Accessibility.
// Thread: any. Real-time safe: no.
bool canObserveKeys();

}  // namespace varnelo::platform
