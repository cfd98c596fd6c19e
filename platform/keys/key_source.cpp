// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/keys/key_source.h"

#include <array>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "platform/core/log.h"
#include "platform/keys/evdev_key_monitor.h"
#include "platform/keys/service_key_monitor.h"
#include "platform/keys/x11_key_monitor.h"

namespace varnelo::platform {
namespace {

// The kernel's keyboard devices: every application, any session.
constexpr KeySource kEvdev{
    .name = "evdev",
    .suits = [](const Environment&, bool) { return true; },
    .available = [](const Environment&) { return anyKeyboardReadable(); },
    .makeMonitor = [](GMainContext* context, const Environment&) -> std::unique_ptr<KeyMonitor> {
        return std::make_unique<EvdevKeyMonitor>(context);
    },
    .heard = "Varnelo reads the keyboard devices and hears typing in every application.",
    .forcedButUnavailable = "VARNELO_KEY_SOURCE=evdev is set.",
    .grant =
        "Let Varnelo read the keyboard devices, which takes membership of the input group; "
        "bear in mind that the group lets every program you run read every key you type, on "
        "every keyboard. Add yourself to the input group with: sudo usermod -aG input $USER - "
        "then log out and log in again.",
};

// The system's key service, varnelo-keys: it reads the keyboards itself and
// tells the user of the seat's active session only that a key went down, so
// that this process needs no access to the devices.
constexpr KeySource kService{
    .name = "service",
    // The seat's keyboards, whatever the session draws with.
    .suits = [](const Environment&, bool) { return true; },
    .available =
        [](const Environment& env) {
            return askKeyService(keyServiceSocket(env)) == KeyServiceAnswer::serving;
        },
    .makeMonitor = [](GMainContext* context,
                      const Environment& env) -> std::unique_ptr<KeyMonitor> {
        return std::make_unique<ServiceKeyMonitor>(context, keyServiceSocket(env));
    },
    .heard =
        "Varnelo hears typing through its key service (varnelo-keys), which tells it only that a "
        "key went down.",
    .forcedButUnavailable =
        "VARNELO_KEY_SOURCE=service is set, but Varnelo's key service does not answer, or does "
        "not serve this user (it serves only the user of the seat's active session).",
    .grant =
        "Use Varnelo's key service (varnelo-keys), which reads the keyboards in a sandbox of its "
        "own and tells only the user at the seat that a key went down, never which: sudo "
        "systemctl enable --now varnelo-keys.socket (the varnelo package does this when it is "
        "installed).",
};

// The key presses one X display delivers, to any of its clients.
constexpr KeySource kX11{
    .name = "x11",
    // Under Wayland, X11 sees only the programs that run under Xwayland: not
    // a global view of typing. Forcing it there is the user's call.
    .suits =
        [](const Environment& env, bool forced) {
            return isSet(env, "DISPLAY") && (forced || !isSet(env, "WAYLAND_DISPLAY"));
        },
    .available = [](const Environment&) { return x11DisplayHasXInput2(); },
    .makeMonitor = [](GMainContext* context, const Environment&) -> std::unique_ptr<KeyMonitor> {
        return std::make_unique<X11KeyMonitor>(context);
    },
    .heard = "Varnelo hears typing through this X11 session.",
    .forcedButUnavailable =
        "VARNELO_KEY_SOURCE=x11 is set, but there is no X display with XInput2. Unset it to let "
        "Varnelo hear typing another way.",
    .grant = "",
};

// In an X11 session the X server's presses come first: it repeats a held key
// at the desktop's rate, as every window the user types into sees it, where
// the kernel's devices repeat at their own.
// Elsewhere the key service, which needs no access of this process's own,
// before the keyboard devices, which need the input group.
constexpr std::array kSources{kX11, kService, kEvdev};

std::string sourceNames(std::span<const KeySource> sources) {
    std::string names;
    for (const KeySource& source : sources) {
        if (!names.empty()) names += ", ";
        names += source.name;
    }
    return names;
}

}  // namespace

bool isSet(const Environment& env, const char* name) {
    const char* value = env(name);
    return value && *value;
}

std::span<const KeySource> keySources() {
    return kSources;
}

const KeySource* chooseKeySource(const KeySourceProbes& probes,
                                 std::span<const KeySource> sources) {
    auto usable = [&](const KeySource& source, bool forced) {
        return source.suits(probes.env, forced) && probes.available(source);
    };
    if (isSet(probes.env, "VARNELO_KEY_SOURCE")) {
        std::string_view forced(probes.env("VARNELO_KEY_SOURCE"));
        for (const KeySource& source : sources) {
            if (source.name == forced) return usable(source, true) ? &source : nullptr;
        }
        if (probes.log) {
            probes.log("VARNELO_KEY_SOURCE=" + std::string(forced) + " names no key source (" +
                       sourceNames(sources) + "); choosing the key source automatically");
        }
    }
    for (const KeySource& source : sources) {
        if (usable(source, false)) return &source;
    }
    return nullptr;
}

KeySourceProbes systemKeySourceProbes() {
    KeySourceProbes probes;
    probes.env = [](const char* name) -> const char* { return std::getenv(name); };
    probes.available = [env = probes.env](const KeySource& source) {
        return source.available(env);
    };
    probes.log = [](std::string_view line) {
        // Once per value: the access check may be asked for again and again.
        static std::mutex mutex;
        static std::set<std::string, std::less<>> said;
        std::lock_guard lock(mutex);
        if (said.insert(std::string(line)).second) logLine(line);
    };
    return probes;
}

}  // namespace varnelo::platform
