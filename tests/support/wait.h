// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Waiting for something another thread or process does: checked often, with
// a limit far beyond what it takes on a loaded machine, so that a test waits
// for the event itself and never for a guess at how long it takes. For what
// a GLib main context must dispatch first, see main_loop.h.

#include <chrono>
#include <thread>

namespace varnelo::test {

// Whether `done()` came true within `limit`, looked at every `pace`. The
// usual 200 µs is often enough to see a state that lasts only a few
// milliseconds (a short period before the device rests again); a check
// that starts a program each time (pactl) goes slower, so as not to load
// the very server it waits for.
template <class Done>
bool waitUntil(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(10),
               std::chrono::microseconds pace = std::chrono::microseconds(200)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(pace);
    }
    return true;
}

}  // namespace varnelo::test
