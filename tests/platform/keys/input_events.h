// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Kernel input records as a keyboard device hands them out, for the tests of
// what reads them.

#include <linux/input.h>

namespace varnelo::test {

inline input_event ev(unsigned short type, unsigned short code, int value) {
    input_event event{};
    event.type = type;
    event.code = code;
    event.value = value;
    return event;
}

}  // namespace varnelo::test
