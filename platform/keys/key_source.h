#pragma once
// Which backend observes key presses, decided in one place from the session
// and the environment.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace varnelo::platform {

enum class KeySource {
    Evdev,  // the kernel's keyboard devices: every application, any session
    X11,    // the key presses one X display delivers, to any of its clients
};

// What the choice looks at. Each probe runs only when the rules need it.
struct KeySourceProbes {
    // The value of an environment variable; null when unset.
    std::function<const char*(const char* name)> env;
    // Whether at least one keyboard device can be opened for reading.
    std::function<bool()> evdevKeyboardReadable;
    // Whether the display named by DISPLAY answers with XInput2 >= 2.0.
    std::function<bool()> x11HasXInput2;
    // Where a word about an unusable VARNELO_KEY_SOURCE goes.
    std::function<void(std::string_view line)> log;
};

// The rules: VARNELO_KEY_SOURCE=evdev or =x11 forces that backend, which is
// then usable only if its own probe passes. Otherwise evdev when a keyboard
// is readable; else X11 when DISPLAY is set and the display has XInput2,
// unless WAYLAND_DISPLAY is set (X11 would hear X programs only). Any other
// value of VARNELO_KEY_SOURCE is logged and the automatic rules apply.
// No answer means no backend can observe key presses.
// Thread: any. Real-time safe: no.
std::optional<KeySource> chooseKeySource(const KeySourceProbes& probes);

// Probes of the real system: the process environment, /dev/input and the X
// server; an unknown VARNELO_KEY_SOURCE value is logged once per value.
KeySourceProbes systemKeySourceProbes();

}  // namespace varnelo::platform
