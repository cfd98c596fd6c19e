// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/keys/x11_modifier_keys.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace varnelo::platform {
namespace {

// XF86XK_Fn, the kernel's KEY_FN (0x1d0) in the evdev keysym block; the
// header spells it with a helper macro that it undefines again.
constexpr unsigned long kFnKeySymbol = 0x10081000 + 0x1d0;

}  // namespace

bool isModifierKeySymbol(unsigned long keysym) {
    // IsModifierKey covers Shift, Control, Caps/Shift Lock, Meta, Alt, Super,
    // Hyper, the ISO level shifts and locks (AltGr), Mode_switch and Num Lock.
    return IsModifierKey(keysym) || keysym == XK_Scroll_Lock || keysym == kFnKeySymbol;
}

void X11ModifierKeys::refresh(Display* display) {
    keys_.reset();
    if (XModifierKeymap* map = XGetModifierMapping(display)) {
        for (int i = 0; i < 8 * map->max_keypermod; ++i) {
            if (map->modifiermap[i] != 0) keys_.set(map->modifiermap[i]);
        }
        XFreeModifiermap(map);
    }
    int min = 0;
    int max = 0;
    XDisplayKeycodes(display, &min, &max);
    if (min < 0 || max < min || max >= static_cast<int>(keys_.size())) return;
    int perKey = 0;
    KeySym* symbols =
        XGetKeyboardMapping(display, static_cast<KeyCode>(min), max - min + 1, &perKey);
    if (!symbols) return;
    for (int code = min; code <= max; ++code) {
        for (int level = 0; level < perKey; ++level) {
            if (isModifierKeySymbol(symbols[(code - min) * perKey + level])) {
                keys_.set(static_cast<std::size_t>(code));
                break;
            }
        }
    }
    XFree(symbols);
}

}  // namespace varnelo::platform
