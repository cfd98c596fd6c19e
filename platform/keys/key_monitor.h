#pragma once
// The system-wide key-press monitor: it tells its owner that a key went down
// somewhere on the desktop, and nothing more. Which key, which window and
// which modifiers are never read, kept or passed on.

#include <glib.h>

#include <functional>
#include <memory>

#include "platform/keys/key_source.h"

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

    virtual KeySource source() const = 0;

    KeyMonitor() = default;
    KeyMonitor(const KeyMonitor&) = delete;
    KeyMonitor& operator=(const KeyMonitor&) = delete;
};

// The one place that picks the backend (see chooseKeySource): a monitor on
// `context` (the default main context when null), or null when no backend
// can observe key presses. The monitor is made stopped.
// Thread: any (the monitor is then used on the context's thread).
std::unique_ptr<KeyMonitor> makeKeyMonitor(GMainContext* context = nullptr);

// Whether this process can observe key presses made in any application,
// by the same rules as makeKeyMonitor: the Linux form of being trusted for
// Accessibility. It briefly opens the keyboard devices and the X display.
// Thread: any. Real-time safe: no.
bool canObserveKeys();

}  // namespace varnelo::platform
