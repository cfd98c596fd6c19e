#include "platform/keys/x11_key_monitor.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <mutex>
#include <set>
#include <utility>

#include "platform/core/log.h"

namespace varnelo::platform {
namespace {

// Xlib's default answer to a lost connection is to end the process, and
// its handler for that is process-wide. Ours lets the connections of this
// file survive (their own exit handler marks them lost) and passes every
// other connection on to the handler that was there before.
std::recursive_mutex ownedMutex;  // recursive: a close may report an I/O error
std::set<Display*> ownedDisplays;
XIOErrorHandler previousIOErrorHandler = nullptr;

int onIOError(Display* display) {
    {
        std::lock_guard lock(ownedMutex);
        if (ownedDisplays.contains(display)) return 0;
    }
    return previousIOErrorHandler ? previousIOErrorHandler(display) : 0;
}

void ignoreLostConnection(Display*, void*) {}

void setUpXlibOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The access check opens its own connection on other threads while
        // the monitor reads its connection on the main thread; Xlib's shared
        // state (extension records, error handlers) needs its locks for that.
        XInitThreads();
        previousIOErrorHandler = XSetIOErrorHandler(&onIOError);
    });
}

// A connection that a lost server cannot turn into the end of the process.
// Its exit handler is `onLost`, with `data`.
Display* openDisplay(const std::string& name, XIOErrorExitHandler onLost, void* data) {
    setUpXlibOnce();
    // Xorg servers now and then refuse a connection made right after
    // another one closed (measured with Xvfb 21.1: a few in a hundred
    // back-to-back connections), and the access check is followed at once
    // by the monitor's own connection; a short second try hides that.
    const char* nameOrDefault = name.empty() ? nullptr : name.c_str();
    Display* display = XOpenDisplay(nameOrDefault);
    for (int attempt = 0; !display && attempt < 3; ++attempt) {
        g_usleep(20 * 1000);
        display = XOpenDisplay(nameOrDefault);
    }
    if (!display) return nullptr;
    XSetIOErrorExitHandler(display, onLost, data);
    std::lock_guard lock(ownedMutex);
    ownedDisplays.insert(display);
    return display;
}

void closeOwnedDisplay(Display* display) {
    // Held across the close, so that no new connection can be given the
    // same address and be forgotten by the erase.
    std::lock_guard lock(ownedMutex);
    XCloseDisplay(display);
    ownedDisplays.erase(display);
}

// The XInput opcode when the display speaks XInput2 2.0 or later, else 0.
// The version the server answers is the one this connection then speaks.
int xinput2Opcode(Display* display) {
    int opcode = 0;
    int firstEvent = 0;
    int firstError = 0;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &firstEvent, &firstError)) {
        return 0;
    }
    // A client that speaks XInput 2.0 only gets raw events while no other
    // client grabs the keyboard (an open menu, a full-screen game); from 2.1
    // on they arrive regardless. Ask for 2.2 and take whatever 2.x the
    // server answers.
    int major = 2;
    int minor = 2;
    if (XIQueryVersion(display, &major, &minor) != Success || major < 2) return 0;
    return opcode;
}

}  // namespace

bool x11DisplayHasXInput2(const std::string& displayName) {
    Display* display = openDisplay(displayName, &ignoreLostConnection, nullptr);
    if (!display) return false;
    bool ok = xinput2Opcode(display) != 0;
    closeOwnedDisplay(display);
    return ok;
}

// The connection's descriptor on the main loop. Xlib may already hold
// events in its own queue that the descriptor no longer signals (read
// along with a reply), so the source also asks Xlib before sleeping.
struct X11KeyMonitor::EventSource {
    GSource base;
    X11KeyMonitor* owner;
    gpointer tag;

    static EventSource* of(GSource* source) { return reinterpret_cast<EventSource*>(source); }

    static gboolean prepare(GSource* source, gint* timeout) {
        *timeout = -1;
        X11KeyMonitor* owner = of(source)->owner;
        return !owner->connectionLost_ && XEventsQueued(owner->display_, QueuedAlready) > 0;
    }

    static gboolean check(GSource* source) {
        EventSource* self = of(source);
        if (g_source_query_unix_fd(source, self->tag) != 0) return TRUE;
        X11KeyMonitor* owner = self->owner;
        return !owner->connectionLost_ && XEventsQueued(owner->display_, QueuedAlready) > 0;
    }

    static gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
        of(source)->owner->drain();
        return G_SOURCE_CONTINUE;
    }

    static GSourceFuncs funcs;
};

GSourceFuncs X11KeyMonitor::EventSource::funcs = {&X11KeyMonitor::EventSource::prepare,
                                                  &X11KeyMonitor::EventSource::check,
                                                  &X11KeyMonitor::EventSource::dispatch,
                                                  nullptr,
                                                  nullptr,
                                                  nullptr};

X11KeyMonitor::X11KeyMonitor(GMainContext* context, std::string displayName)
    : context_(g_main_context_ref(context ? context : g_main_context_default())),
      displayName_(std::move(displayName)) {}

X11KeyMonitor::~X11KeyMonitor() {
    stop();
    g_main_context_unref(context_);
}

bool X11KeyMonitor::start(Handler handler) {
    stop();
    connectionLost_ = false;
    display_ = openDisplay(displayName_, &X11KeyMonitor::onConnectionLost, this);
    if (!display_) {
        logLine("Key monitor (x11): cannot open the X display " +
                (displayName_.empty() ? std::string(XDisplayName(nullptr)) : displayName_));
        return false;
    }
    xiOpcode_ = xinput2Opcode(display_);
    if (xiOpcode_ == 0) {
        logLine("Key monitor (x11): the X display has no XInput2");
        closeDisplay();
        return false;
    }
    // Master devices only: selecting all devices would deliver each press
    // twice, once from the physical keyboard and once from its master.
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XIEventMask mask;
    mask.deviceid = XIAllMasterDevices;
    mask.mask_len = sizeof(bits);
    mask.mask = bits;
    XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
    XSync(display_, False);

    handler_ = std::move(handler);
    ++generation_;
    GSource* source = g_source_new(&EventSource::funcs, sizeof(EventSource));
    source_ = EventSource::of(source);
    source_->owner = this;
    source_->tag = g_source_add_unix_fd(source, ConnectionNumber(display_),
                                        static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_source_attach(source, context_);
    return true;
}

void X11KeyMonitor::stop() {
    if (!display_) return;
    ++generation_;
    handler_ = nullptr;
    closeDisplay();
}

void X11KeyMonitor::closeDisplay() {
    if (source_) {
        GSource* source = &source_->base;
        g_source_destroy(source);
        g_source_unref(source);
        source_ = nullptr;
    }
    if (display_) closeOwnedDisplay(display_);
    display_ = nullptr;
}

void X11KeyMonitor::onConnectionLost(Display*, void* data) {
    // Xlib calls this from inside the read that failed; the monitor closes
    // the connection once that read has returned.
    static_cast<X11KeyMonitor*>(data)->connectionLost_ = true;
}

void X11KeyMonitor::drain() {
    int presses = 0;
    while (!connectionLost_ && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        // Counted by kind alone: the cookie's data, which holds the key
        // code, is never fetched (XGetEventData) and Xlib discards it.
        if (event.type == GenericEvent && event.xcookie.extension == xiOpcode_ &&
            event.xcookie.evtype == XI_RawKeyPress) {
            ++presses;
        }
    }
    if (connectionLost_) {
        logLine(
            "Key monitor (x11): the connection to the X server was lost; key presses are "
            "no longer heard");
        ++generation_;
        handler_ = nullptr;
        closeDisplay();
        return;
    }
    if (presses == 0 || !handler_) return;
    Handler handler = handler_;
    unsigned generation = generation_;
    for (int i = 0; i < presses && generation == generation_; ++i) handler();
}

}  // namespace varnelo::platform
