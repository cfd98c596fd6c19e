#pragma once
// The X11 backend: XInput2 raw key presses on the root window, for the
// master devices, read on the main loop. Raw events reach every client that
// asks, whichever window has focus and even while another client grabs the
// keyboard; only presses are selected, and the key code they carry is never
// fetched.

#include <glib.h>

#include <string>

#include "platform/keys/key_monitor.h"

typedef struct _XDisplay Display;

namespace varnelo::platform {

// Whether the display (DISPLAY when `displayName` is empty) can be opened
// and speaks XInput2 2.0 or later.
// Thread: any. Real-time safe: no.
bool x11DisplayHasXInput2(const std::string& displayName = {});

class X11KeyMonitor final : public KeyMonitor {
  public:
    // `context`: where the connection is read (the default main context
    // when null). `displayName`: DISPLAY when empty.
    explicit X11KeyMonitor(GMainContext* context = nullptr, std::string displayName = {});
    ~X11KeyMonitor() override;

    // Opens its own connection to the display; fails, with a log line, when
    // the display cannot be opened or lacks XInput2.
    bool start(Handler handler) override;
    void stop() override;
    KeySource source() const override { return KeySource::X11; }

  private:
    struct EventSource;

    void drain();
    void closeDisplay();
    static void onConnectionLost(Display* display, void* data);

    GMainContext* context_;
    std::string displayName_;
    Handler handler_;
    unsigned generation_ = 0;  // changes at every start and stop
    Display* display_ = nullptr;
    int xiOpcode_ = 0;
    bool connectionLost_ = false;
    EventSource* source_ = nullptr;
};

}  // namespace varnelo::platform
