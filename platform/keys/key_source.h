// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The ways Varnelo can hear key presses, as one list: each source says
// whether it suits the session, how to find out whether it can be used now,
// how to make its monitor, and what to tell a user who has not given it
// access. The choice, the access check and the access notice all read this
// list, so a new source is one more entry in it.

#include <glib.h>

#include <functional>
#include <memory>
#include <span>
#include <string_view>

namespace varnelo::platform {

class KeyMonitor;

// The value of an environment variable; null when unset.
using Environment = std::function<const char*(const char* name)>;

struct KeySource {
    // Its value of VARNELO_KEY_SOURCE, and its name in the log.
    std::string_view name;
    // Whether it would hear typing in every application of a session with
    // this environment. `forced`: VARNELO_KEY_SOURCE names it, which lets
    // the user take a narrower view on purpose.
    bool (*suits)(const Environment& env, bool forced);
    // Whether this process can use it now: the system's answer (devices
    // opened, the display or the service asked). Runs only once `suits`
    // said yes.
    bool (*available)(const Environment& env);
    // Its monitor on `context`, made stopped.
    std::unique_ptr<KeyMonitor> (*makeMonitor)(GMainContext* context, const Environment& env);
    // What the access notice says while it is the source in use.
    std::string_view heard;
    // What the notice says when VARNELO_KEY_SOURCE names it and it cannot
    // be used.
    std::string_view forcedButUnavailable;
    // How a user gives Varnelo this kind of access, as one or two sentences
    // that begin with the verb ("Use ...", "Let Varnelo ..."), so that the
    // notice can offer it after another ("Or let Varnelo ..."); empty when no
    // step of theirs can (the session decides).
    std::string_view grant;
};

// Every source, in the order they are preferred.
// Thread: any.
std::span<const KeySource> keySources();

// What the choice looks at. Each source's probe runs only when the rules
// need it.
struct KeySourceProbes {
    Environment env;
    // Asks a source whether it can be used now; the system's probes call
    // its `available`.
    std::function<bool(const KeySource& source)> available;
    // Where a word about an unusable VARNELO_KEY_SOURCE goes.
    std::function<void(std::string_view line)> log;
};

// The rules: VARNELO_KEY_SOURCE=<name> forces the source of that name, which
// is then used only if it suits the session when forced and is available.
// Otherwise the first source, in the list's order, that suits the session
// and is available. Any other value of VARNELO_KEY_SOURCE is logged and the
// automatic rules apply. Null means no source can observe key presses.
// Thread: any. Real-time safe: no.
const KeySource* chooseKeySource(const KeySourceProbes& probes,
                                 std::span<const KeySource> sources = keySources());

// Probes of the real system: the process environment and each source's own
// probe; an unknown VARNELO_KEY_SOURCE value is logged once per value.
KeySourceProbes systemKeySourceProbes();

// Whether a variable is set to something other than the empty string.
bool isSet(const Environment& env, const char* name);

}  // namespace varnelo::platform
