#pragma once
// Waiting for something another thread or process does: checked often, with
// a limit far beyond what it takes on a loaded machine, so that a test waits
// for the event itself and never for a guess at how long it takes.

#include <chrono>
#include <thread>

namespace varnelo::test {

// Whether `done()` came true within `limit`.
template <class Done>
bool waitUntil(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace varnelo::test
