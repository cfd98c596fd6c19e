// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/keys/x11_key_monitor.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/record.h>
#include <string.h>  // explicit_bzero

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

// The connections' descriptors on the main loop. Xlib may already hold
// events in its own queue that a descriptor no longer signals (read along
// with a reply), so the source also asks Xlib before sleeping.
struct X11KeyMonitor::EventSource {
    GSource base;
    X11KeyMonitor* owner;
    gpointer controlTag;
    gpointer recordingTag;  // null without RECORD

    static EventSource* of(GSource* source) { return reinterpret_cast<EventSource*>(source); }

    static bool queued(X11KeyMonitor* owner) {
        return !owner->connectionLost_ && XEventsQueued(owner->display_, QueuedAlready) > 0;
    }

    static gboolean prepare(GSource* source, gint* timeout) {
        *timeout = -1;
        return queued(of(source)->owner);
    }

    static gboolean check(GSource* source) {
        EventSource* self = of(source);
        if (g_source_query_unix_fd(source, self->controlTag) != 0) return TRUE;
        if (self->recordingTag && g_source_query_unix_fd(source, self->recordingTag) != 0) {
            return TRUE;
        }
        return queued(self->owner);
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

X11KeyMonitor::X11KeyMonitor(GMainContext* context, std::string displayName, Stream preferred)
    : context_(g_main_context_ref(context ? context : g_main_context_default())),
      displayName_(std::move(displayName)),
      preferred_(preferred) {}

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

    // Told when the keyboard's mapping changes, in whichever form the
    // server sends it: core MappingNotify, or XKB's map notices to a client
    // that uses XKB (Xlib does).
    int opcode = 0;
    int xkbError = 0;
    int major = XkbMajorVersion;
    int minor = XkbMinorVersion;
    xkbEventBase_ = -1;
    if (XkbQueryExtension(display_, &opcode, &xkbEventBase_, &xkbError, &major, &minor)) {
        const unsigned mask = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
        XkbSelectEvents(display_, XkbUseCoreKbd, mask, mask);
    } else {
        xkbEventBase_ = -1;
    }
    modifierKeys_.refresh(display_);

    if (preferred_ == Stream::record && startRecording()) {
        stream_ = Stream::record;
    } else {
        if (preferred_ == Stream::record) {
            logLine(
                "Key monitor (x11): the X server has no RECORD extension; a held key counts "
                "once, without its auto-repeat");
        }
        stream_ = Stream::rawXI2;
        selectRawPresses();
    }
    XSync(display_, False);

    handler_ = std::move(handler);
    ++generation_;
    GSource* source = g_source_new(&EventSource::funcs, sizeof(EventSource));
    source_ = EventSource::of(source);
    source_->owner = this;
    const auto readable = static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR);
    source_->controlTag = g_source_add_unix_fd(source, ConnectionNumber(display_), readable);
    source_->recordingTag =
        recording_ ? g_source_add_unix_fd(source, ConnectionNumber(recording_), readable) : nullptr;
    g_source_attach(source, context_);
    return true;
}

bool X11KeyMonitor::startRecording() {
    int major = 0;
    int minor = 0;
    if (!XRecordQueryVersion(display_, &major, &minor)) return false;
    recording_ = openDisplay(displayName_, &X11KeyMonitor::onConnectionLost, this);
    if (!recording_) return false;
    XRecordRange* range = XRecordAllocRange();
    if (!range) return false;
    range->device_events.first = KeyPress;
    range->device_events.last = KeyPress;
    XRecordClientSpec clients = XRecordAllClients;
    recordContext_ = XRecordCreateContext(display_, 0, &clients, 1, &range, 1);
    XFree(range);
    if (recordContext_ == 0) return false;
    // The server hands recorded events over when it next flushes its output
    // to clients. A key that no window takes (no focus, an empty screen)
    // causes no output, and the repeats of a held key would then arrive in
    // one burst at its release. Taking key presses on the root window, the
    // last stop of every key event, makes the server write, and so flush,
    // for each of them. What arrives there is dropped unread.
    XSelectInput(display_, DefaultRootWindow(display_), KeyPressMask);
    XSync(display_, False);
    XRecordInterceptProc onData = [](XPointer monitor, XRecordInterceptData* intercepted) {
        onRecorded(monitor, intercepted);
    };
    return XRecordEnableContextAsync(recording_, recordContext_, onData,
                                     reinterpret_cast<XPointer>(this)) != 0;
}

void X11KeyMonitor::selectRawPresses() {
    // Master devices only: selecting all devices would deliver each press
    // twice, once from the physical keyboard and once from its master.
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XIEventMask mask;
    mask.deviceid = XIAllMasterDevices;
    mask.mask_len = sizeof(bits);
    mask.mask = bits;
    XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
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
    if (recordContext_ != 0 && display_ && !connectionLost_) {
        XRecordDisableContext(display_, recordContext_);
        XRecordFreeContext(display_, recordContext_);
        XSync(display_, False);
    }
    recordContext_ = 0;
    if (recording_) closeOwnedDisplay(recording_);
    recording_ = nullptr;
    if (display_) closeOwnedDisplay(display_);
    display_ = nullptr;
}

void X11KeyMonitor::onConnectionLost(Display*, void* data) {
    // Xlib calls this from inside the read that failed; the monitor closes
    // the connections once that read has returned.
    static_cast<X11KeyMonitor*>(data)->connectionLost_ = true;
}

void X11KeyMonitor::countPress(unsigned keycode) {
    if (!modifierKeys_.contains(keycode)) ++pendingPresses_;
}

void X11KeyMonitor::onRecorded(char* monitor, void* data) {
    auto* self = reinterpret_cast<X11KeyMonitor*>(monitor);
    auto* intercepted = static_cast<XRecordInterceptData*>(data);
    if (intercepted->category == XRecordFromServer && intercepted->data_len * 4 >= sizeof(xEvent)) {
        auto* event = reinterpret_cast<xEvent*>(intercepted->data);
        if ((event->u.u.type & 0x7f) == KeyPress) self->countPress(event->u.u.detail);
    }
    // Which key it was must not linger in memory (core dumps, swap).
    if (intercepted->data) explicit_bzero(intercepted->data, intercepted->data_len * 4);
    XRecordFreeData(intercepted);
}

void X11KeyMonitor::readControlEvents() {
    while (!connectionLost_ && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
            modifierKeys_.refresh(display_);
        } else if (xkbEventBase_ >= 0 && event.type == xkbEventBase_) {
            modifierKeys_.refresh(display_);
        } else if (event.type == GenericEvent && event.xcookie.extension == xiOpcode_ &&
                   event.xcookie.evtype == XI_RawKeyPress &&
                   XGetEventData(display_, &event.xcookie)) {
            auto* raw = static_cast<XIRawEvent*>(event.xcookie.data);
            countPress(static_cast<unsigned>(raw->detail));
            raw->detail = 0;
            XFreeEventData(display_, &event.xcookie);
        }
        // Core key presses on the root window only make the server flush
        // what it recorded; they are dropped like every other event.
        explicit_bzero(&event, sizeof(event));
    }
}

void X11KeyMonitor::drain() {
    pendingPresses_ = 0;
    // Mapping changes first, so that presses read after them are judged by
    // the new map.
    readControlEvents();
    if (recording_ && !connectionLost_) XRecordProcessReplies(recording_);
    const int presses = pendingPresses_;
    pendingPresses_ = 0;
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
