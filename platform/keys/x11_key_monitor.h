// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The X11 backend, read on the main loop. It hears key presses the way the
// X server delivers them, auto-repeat included: through the RECORD
// extension's stream of device events, which every client may ask for and
// which a keyboard grab by another client does not interrupt. Where the
// server has no RECORD it falls back to XInput2 raw key presses, which carry
// no auto-repeat. Presses of modifier keys (X11ModifierKeys) do not count.
//
// The key code of a press is looked at for that one decision only: it is not
// kept, logged or passed on, and the event that carried it is zeroed.

#include <glib.h>

#include <string>

#include "platform/keys/key_monitor.h"
#include "platform/keys/x11_modifier_keys.h"

typedef struct _XDisplay Display;

namespace varnelo::platform {

// Whether the display (DISPLAY when `displayName` is empty) can be opened
// and speaks XInput2 2.0 or later.
// Thread: any. Real-time safe: no.
bool x11DisplayHasXInput2(const std::string& displayName = {});

class X11KeyMonitor final : public KeyMonitor {
  public:
    // How presses reach the monitor.
    enum class Stream {
        record,  // RECORD device events: every delivered press, repeats included
        rawXI2,  // XInput2 raw presses: no repeats
    };

    // `context`: where the connection is read (the default main context
    // when null). `displayName`: DISPLAY when empty. `preferred`: the stream
    // to use when the server offers it (raw XInput2 is always there).
    explicit X11KeyMonitor(GMainContext* context = nullptr, std::string displayName = {},
                           Stream preferred = Stream::record);
    ~X11KeyMonitor() override;

    // Opens its own connections to the display; fails, with a log line, when
    // the display cannot be opened or lacks XInput2.
    bool start(Handler handler) override;
    void stop() override;
    std::string_view source() const override { return "x11"; }

    // The stream the started monitor reads. Thread: the context's thread.
    Stream stream() const { return stream_; }

  private:
    struct EventSource;

    bool startRecording();
    void selectRawPresses();
    void drain();
    void readControlEvents();
    void closeDisplay();
    void countPress(unsigned keycode);
    static void onConnectionLost(Display* display, void* data);
    // `intercepted` is an XRecordInterceptData.
    static void onRecorded(char* monitor, void* intercepted);

    GMainContext* context_;
    std::string displayName_;
    Handler handler_;
    unsigned generation_ = 0;       // changes at every start and stop
    Display* display_ = nullptr;    // control: requests, mapping changes, raw events
    Display* recording_ = nullptr;  // the RECORD data connection, when recording
    unsigned long recordContext_ = 0;
    Stream preferred_;
    Stream stream_ = Stream::record;
    int xiOpcode_ = 0;
    int xkbEventBase_ = -1;
    bool connectionLost_ = false;
    int pendingPresses_ = 0;  // counted in the current drain
    X11ModifierKeys modifierKeys_;
    EventSource* source_ = nullptr;
};

}  // namespace varnelo::platform
