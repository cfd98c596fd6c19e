// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The system-wide key-press monitor: it tells its owner that a key went down
// somewhere on the desktop, and nothing more. Which key, which window and
// which modifiers are never read, kept or passed on.

#include <functional>
#include <memory>
#include <string_view>

namespace varnelo::platform {

class KeyMonitor {
  public:
    // Called once per key press, with no information about the key.
    using Handler = std::function<void()>;

    virtual ~KeyMonitor() = default;

    // Installs the watches on the monitor's main context; from then on
    // `handler` runs on that context's thread once for every key press.
    // Starting a started monitor restarts it with the new handler. Answers
    // false, with a log line saying why, when nothing could be installed.
    // Thread: the thread that runs the monitor's context (the main thread).
    // Real-time safe: no.
    virtual bool start(Handler handler) = 0;

    // Removes everything start installed: descriptors closed, sources
    // removed. The handler is not called again, not even for presses read
    // in the same batch. Safe to call from inside the handler and when
    // stopped. Destruction stops.
    // Thread: the thread that runs the monitor's context. Real-time safe: no.
    virtual void stop() = 0;

    // The name of the key source it reads (KeySource::name).
    virtual std::string_view source() const = 0;

    KeyMonitor() = default;
    KeyMonitor(const KeyMonitor&) = delete;
    KeyMonitor& operator=(const KeyMonitor&) = delete;
};

}  // namespace varnelo::platform
