// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/keys/keyboard_access.h"

#include <cctype>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/log.h"
#include "platform/notify/desktop_notification.h"

namespace varnelo::platform {
namespace {

// The id the notification server gave the last notice: asking again
// replaces it instead of piling up copies. Main thread only.
std::uint32_t lastNoticeId = 0;

}  // namespace

KeyboardAccessNotice keyboardAccessNotice(const KeySource* source, const KeySourceProbes& probes,
                                          std::span<const KeySource> sources) {
    if (source) {
        return {"Varnelo has keyboard access",
                std::string(source->heard) + " Nothing more is needed."};
    }
    std::string body;
    // The sources whose access the user could give; a forced source alone
    // when it can be given access, else every source the session suits.
    std::vector<const KeySource*> ways;
    const KeySource* forced = nullptr;
    if (isSet(probes.env, "VARNELO_KEY_SOURCE")) {
        std::string_view name(probes.env("VARNELO_KEY_SOURCE"));
        for (const KeySource& candidate : sources) {
            if (candidate.name == name) forced = &candidate;
        }
    }
    if (forced) {
        body = forced->forcedButUnavailable;
        if (!forced->grant.empty()) ways.push_back(forced);
    } else if (isSet(probes.env, "WAYLAND_DISPLAY")) {
        body = "On Wayland, the display server shows Varnelo no other application's typing.";
    } else if (isSet(probes.env, "DISPLAY")) {
        body = "The X display cannot be used (no connection, or no XInput2).";
    } else {
        body = "Without an X11 session, no display server tells Varnelo about typing.";
    }
    if (ways.empty()) {
        for (const KeySource& candidate : sources) {
            if (&candidate != forced && !candidate.grant.empty() &&
                candidate.suits(probes.env, false)) {
                ways.push_back(&candidate);
            }
        }
    }
    for (std::size_t i = 0; i < ways.size(); ++i) {
        std::string grant(ways[i]->grant);
        if (i > 0) {
            // "Or let Varnelo ...": the way after another reads on from it.
            grant[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(grant[0])));
            grant.insert(0, "Or ");
        }
        body += " " + grant;
    }
    return {"Varnelo needs keyboard access", body};
}

void requestKeyboardAccess(std::function<void(bool shown)> done) {
    KeySourceProbes probes = systemKeySourceProbes();
    showKeyboardAccessNotice(keyboardAccessNotice(chooseKeySource(probes), probes),
                             std::move(done));
}

void showKeyboardAccessNotice(KeyboardAccessNotice notice, std::function<void(bool shown)> done) {
    logLine(notice.summary + ": " + notice.body);
    showDesktopNotice({std::move(notice.summary), std::move(notice.body), lastNoticeId},
                      [done = std::move(done)](std::uint32_t id) {
                          if (id != 0) lastNoticeId = id;
                          if (done) done(id != 0);
                      });
}

}  // namespace varnelo::platform
