#include "platform/keys/key_source.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "platform/core/log.h"
#include "platform/keys/evdev_key_monitor.h"
#include "platform/keys/x11_key_monitor.h"

namespace varnelo::platform {
namespace {

bool isSet(const char* value) {
    return value && *value;
}

}  // namespace

std::optional<KeySource> chooseKeySource(const KeySourceProbes& probes) {
    const char* forced = probes.env("VARNELO_KEY_SOURCE");
    if (isSet(forced)) {
        std::string_view value(forced);
        if (value == "evdev") {
            if (probes.evdevKeyboardReadable()) return KeySource::Evdev;
            return std::nullopt;
        }
        if (value == "x11") {
            // Forcing X11 on a Wayland session is the user's call: it hears
            // the programs that run under Xwayland.
            if (isSet(probes.env("DISPLAY")) && probes.x11HasXInput2()) return KeySource::X11;
            return std::nullopt;
        }
        if (probes.log) {
            probes.log("VARNELO_KEY_SOURCE=" + std::string(value) +
                       " is neither evdev nor x11; choosing the key source automatically");
        }
    }
    if (probes.evdevKeyboardReadable()) return KeySource::Evdev;
    // Under Wayland, X11 sees only the programs that run under Xwayland:
    // not a global view of typing.
    if (isSet(probes.env("WAYLAND_DISPLAY"))) return std::nullopt;
    if (isSet(probes.env("DISPLAY")) && probes.x11HasXInput2()) return KeySource::X11;
    return std::nullopt;
}

KeySourceProbes systemKeySourceProbes() {
    KeySourceProbes probes;
    probes.env = [](const char* name) -> const char* { return std::getenv(name); };
    probes.evdevKeyboardReadable = [] { return anyKeyboardReadable(); };
    probes.x11HasXInput2 = [] { return x11DisplayHasXInput2(); };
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
