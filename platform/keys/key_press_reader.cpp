// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/keys/key_press_reader.h"

#include <string.h>  // explicit_bzero
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace varnelo::platform {
namespace {

// Key codes below BTN_MISC are keyboard keys; the kernel places the button
// blocks (mouse, joystick, gamepad, tablet, wheel, d-pad, extra buttons)
// between later ranges of keys. A keyboard device may also carry a pointer's
// buttons (combined receivers, laptop pads): clicks are not typing.
bool isKeyboardKey(unsigned code) {
    if (code < BTN_MISC) return true;
    if (code >= KEY_OK && code < BTN_DPAD_UP) return true;
    if (code >= KEY_ALS_TOGGLE && code < BTN_TRIGGER_HAPPY) return true;
    return false;
}

// Shift, Control, Alt and AltGr, Super/Meta, the three locks and Fn change
// what other keys do; pressing one is not typing.
bool isModifierKey(unsigned code) {
    switch (code) {
        case KEY_LEFTSHIFT:
        case KEY_RIGHTSHIFT:
        case KEY_LEFTCTRL:
        case KEY_RIGHTCTRL:
        case KEY_LEFTALT:
        case KEY_RIGHTALT:
        case KEY_LEFTMETA:
        case KEY_RIGHTMETA:
        case KEY_CAPSLOCK:
        case KEY_NUMLOCK:
        case KEY_SCROLLLOCK:
        case KEY_FN:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool KeyPressReader::counts(const input_event& event) {
    if (event.type == EV_SYN) {
        if (event.code == SYN_DROPPED) {
            dropping_ = true;
        } else if (event.code == SYN_REPORT) {
            dropping_ = false;
        }
        return false;
    }
    // Presses lost in an overflow stay uncounted; none is ever counted
    // twice, and no record of which keys are held is needed to resync.
    if (dropping_) return false;
    // A repeat (2) is the keyboard typing the held key again; it counts as
    // a press, as it would in any text field.
    if (event.type != EV_KEY || (event.value != 1 && event.value != 2)) return false;
    return isKeyboardKey(event.code) && !isModifierKey(event.code);
}

int KeyPressReader::countAndErase(std::span<unsigned char> records) {
    constexpr std::size_t kRecord = sizeof(input_event);
    int presses = 0;
    for (std::size_t at = 0; at + kRecord <= records.size(); at += kRecord) {
        input_event event;
        std::memcpy(&event, records.data() + at, kRecord);
        explicit_bzero(records.data() + at, kRecord);
        if (counts(event)) ++presses;
        explicit_bzero(&event, sizeof(event));
    }
    return presses;
}

KeyPressReader::Result KeyPressReader::readFrom(int fd) {
    constexpr std::size_t kRecord = sizeof(input_event);
    unsigned char buffer[kBatch * kRecord];
    std::memcpy(buffer, partial_, partialSize_);
    explicit_bzero(partial_, sizeof(partial_));
    ssize_t n = ::read(fd, buffer + partialSize_, sizeof(buffer) - partialSize_);
    Result result;
    if (n < 0) {
        // A removed device answers ENODEV (sometimes EIO); any other error
        // means the descriptor is of no further use either.
        result.gone = !(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
        std::memcpy(partial_, buffer, partialSize_);
        explicit_bzero(buffer, sizeof(buffer));
        return result;
    }
    if (n == 0) {
        result.gone = true;  // end of file: the writer of a pipe went away
        explicit_bzero(buffer, sizeof(buffer));
        partialSize_ = 0;
        return result;
    }
    std::size_t total = partialSize_ + static_cast<std::size_t>(n);
    std::size_t whole = total / kRecord * kRecord;
    result.presses = countAndErase(std::span(buffer, whole));
    // The start of a record the next read completes.
    partialSize_ = total - whole;
    std::memcpy(partial_, buffer + whole, partialSize_);
    explicit_bzero(buffer + whole, partialSize_);
    return result;
}

}  // namespace varnelo::platform
