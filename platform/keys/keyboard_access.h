// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Asking for keyboard access, the Linux form of the Accessibility prompt:
// nothing can grant it from inside the program, so the user is told how.

#include <functional>
#include <span>
#include <string>

#include "platform/keys/key_source.h"

namespace varnelo::platform {

struct KeyboardAccessNotice {
    std::string summary;
    std::string body;
};

// What to tell the user, given the source chooseKeySource found among
// `sources` (null when keys cannot be observed) and the session's
// environment: what the source in use hears, or why none can be used and
// how to give access to each source that would suit the session.
// Thread: any. Real-time safe: no.
KeyboardAccessNotice keyboardAccessNotice(const KeySource* source, const KeySourceProbes& probes,
                                          std::span<const KeySource> sources = keySources());

// Works out the guidance for this session (the same rules as
// canObserveKeys) and passes it to showKeyboardAccessNotice. Nothing is
// answered: the caller learns the outcome by checking again later.
// Thread: main thread (the default main context). Real-time safe: no.
void requestKeyboardAccess(std::function<void(bool shown)> done = {});

// Writes the notice as one log line, "<summary>: <body>", and shows it as a
// desktop notification (org.freedesktop.Notifications on the session bus,
// app name "Varnelo") when the session has a notification service; without
// one the log line is all, and no error is reported. Returns at once;
// `done`, if given, runs on the main context once the notification has been
// shown (true) or could not be (false).
// Thread: main thread (the default main context). Real-time safe: no.
void showKeyboardAccessNotice(KeyboardAccessNotice notice,
                              std::function<void(bool shown)> done = {});

}  // namespace varnelo::platform
