#pragma once
// Waiting for something another thread or process does: checked often, with
// a limit far beyond what it takes on a loaded machine, so that a test waits
// for the event itself and never for a guess at how long it takes. For what
// a GLib main context must dispatch first, see main_loop.h.

#include <chrono>
#include <thread>

namespace varnelo::test {

// Whether `done()` came true within `limit`. It is looked at every 200 µs,
// often enough to see a state that lasts only a few milliseconds (a short
// period before the device rests again).
template <class Done>
bool waitUntil(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

}  // namespace varnelo::test
