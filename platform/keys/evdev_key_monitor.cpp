// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/keys/evdev_key_monitor.h"

#include <cstring>
#include <utility>

#include "platform/core/log.h"

namespace varnelo::platform {

EvdevKeyMonitor::EvdevKeyMonitor(GMainContext* context, std::string directory,
                                 KeyboardOpener opener)
    : context_(g_main_context_ref(context ? context : g_main_context_default())),
      keyboards_(
          std::move(directory), std::move(opener),
          {.joined =
               [this](KeyboardDirectory::Keyboard& keyboard) {
                   watches_[&keyboard] = FdSource(
                       context_, keyboard.fd, [this, &keyboard] { onKeyboardReadable(keyboard); });
               },
           .leaving =
               [this](KeyboardDirectory::Keyboard& keyboard) { watches_.erase(&keyboard); }}) {}

EvdevKeyMonitor::~EvdevKeyMonitor() {
    stop();
    g_main_context_unref(context_);
}

bool EvdevKeyMonitor::start(Handler handler) {
    stop();
    handler_ = std::move(handler);
    started_ = true;
    ++generation_;
    int watchError = keyboards_.open();
    if (watchError != 0) {
        bool none = keyboards_.size() == 0;
        logLine("Key monitor (evdev): cannot watch " + keyboards_.where() + " for keyboards (" +
                std::strerror(watchError) + ")" +
                (none ? "; no keyboard can be read" : "; new keyboards will not be noticed"));
        if (none) {
            stop();
            return false;
        }
    }
    if (keyboards_.watchFd() >= 0) {
        directoryWatch_ =
            FdSource(context_, keyboards_.watchFd(), [this] { onDirectoryChanged(); });
    }
    return true;
}

void EvdevKeyMonitor::stop() {
    if (!started_) return;
    started_ = false;
    ++generation_;
    directoryWatch_.reset();
    keyboards_.close();
    handler_ = nullptr;
}

void EvdevKeyMonitor::deliver(int presses) {
    if (presses <= 0 || !handler_) return;
    // The handler may stop or restart this monitor; a copy keeps the
    // callable alive and the generation tells when to give up.
    Handler handler = handler_;
    unsigned generation = generation_;
    for (int i = 0; i < presses && generation == generation_; ++i) handler();
}

void EvdevKeyMonitor::onKeyboardReadable(KeyboardDirectory::Keyboard& keyboard) {
    deliver(keyboards_.read(keyboard));  // a keyboard that is gone leaves
}

void EvdevKeyMonitor::onDirectoryChanged() {
    switch (keyboards_.readChanges()) {
        case KeyboardDirectory::Watch::continues:
            return;
        case KeyboardDirectory::Watch::directoryGone:
            // Open keyboards keep working until they are unplugged.
            logLine("Key monitor (evdev): " + keyboards_.where() +
                    " went away; new keyboards will not be noticed");
            break;
        case KeyboardDirectory::Watch::failed:
            break;
    }
    directoryWatch_.reset();
}

}  // namespace varnelo::platform
