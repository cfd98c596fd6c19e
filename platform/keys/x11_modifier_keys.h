// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Which key codes of an X server are modifier keys: Shift, Control, Alt and
// AltGr, Super, Meta, Hyper, Caps Lock, Num Lock, Scroll Lock and Fn. A press
// of one of them changes how other keys type; it is not typing itself.
//
// The answer comes from the server: the key codes bound to a modifier in its
// modifier map, and those whose symbols are modifier or lock keys in its
// keyboard map (Scroll Lock and Fn are bound to no modifier). It is built
// again whenever the server says its mapping changed.

#include <bitset>

typedef struct _XDisplay Display;

namespace varnelo::platform {

// Whether a key symbol names a modifier or lock key.
// Thread: any. Real-time safe: yes.
bool isModifierKeySymbol(unsigned long keysym);

class X11ModifierKeys {
  public:
    // Reads the server's modifier map and keyboard map (two round trips).
    // Thread: the thread that uses `display`. Real-time safe: no.
    void refresh(Display* display);

    // Thread: the thread that owns this set. Real-time safe: yes.
    bool contains(unsigned keycode) const { return keycode < keys_.size() && keys_[keycode]; }

  private:
    std::bitset<256> keys_;  // X key codes are 8 to 255
};

}  // namespace varnelo::platform
