// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A notice on the desktop: org.freedesktop.Notifications on the session
// bus, sent as "Varnelo" with the launcher's name and icon. A session with
// no notification service (a bare window manager, a console) shows
// nothing, which is no error: whoever notifies has said the same in the log.
//
// Thread: main thread (the default main context). Real-time safe: no.

#include <cstdint>
#include <functional>
#include <string>

namespace varnelo::platform {

struct DesktopNotice {
    std::string summary;
    std::string body;
    // The id an earlier notice was shown with, which this one replaces
    // rather than piling up beside it; 0 for a new one.
    std::uint32_t replaces = 0;
};

// Sends `notice` and returns at once; `done`, if given, runs on the main
// context with the id the server gave it, or 0 when it was not shown.
void showDesktopNotice(DesktopNotice notice, std::function<void(std::uint32_t id)> done = {});

}  // namespace varnelo::platform
