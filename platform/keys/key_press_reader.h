// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Counts key presses in a stream of kernel input events (`struct
// input_event` records) read from any descriptor: an evdev device, or a pipe
// in tests. Only the count leaves this class.

#include <linux/input.h>

#include <cstddef>
#include <span>

namespace varnelo::platform {

class KeyPressReader {
  public:
    struct Result {
        int presses = 0;    // key presses in what was read
        bool gone = false;  // the descriptor is finished (device removed, EOF, error)
    };

    // Does one read(2) of whatever is available and counts the presses in
    // it. Never blocks on a non-blocking descriptor, and one read per
    // readiness keeps a blocking one from stalling the loop either. A
    // record split across reads is completed by the next read.
    // Thread: whichever thread owns the reader. Real-time safe: no.
    Result readFrom(int fd);

    // Counts the presses in whole records (`records` holds a whole number of
    // them, as a read delivered them) and zeroes each record as soon as it
    // has been judged, so that which key was pressed does not linger in
    // memory (core dumps, swap).
    // Thread: whichever thread owns the reader. Real-time safe: yes.
    int countAndErase(std::span<unsigned char> records);

    // Whether one event counts as a key press, given the stream so far:
    // EV_KEY with value 1 (a press) or 2 (the keyboard's auto-repeat), not 0
    // (a release), for a keyboard key rather than a mouse, joystick or touch
    // button, and not a modifier key (Shift, Control, Alt, AltGr, Meta, Caps
    // Lock, Num Lock, Scroll Lock, Fn). The key code is read for that
    // decision only. After the kernel
    // reports an overflow (SYN_DROPPED), events up to and including the next
    // SYN_REPORT are an incomplete frame and are ignored.
    bool counts(const input_event& event);

  private:
    static constexpr std::size_t kBatch = 64;  // events per read

    unsigned char partial_[sizeof(input_event)] = {};
    std::size_t partialSize_ = 0;
    bool dropping_ = false;
};

}  // namespace varnelo::platform
