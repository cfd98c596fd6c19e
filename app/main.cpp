// SPDX-License-Identifier: GPL-3.0-or-later
#include <cstdlib>

#include "app/application_main.h"

int main(int argc, char** argv) {
    // The script engine's own allocator keeps a scavenger thread that, while
    // someone types, wakes about a hundred times a second to hand memory
    // back, for some 1 % of a core; the C library's allocator serves the
    // engine as well here (same resident memory) without it. The engine
    // reads this once, at its first allocation, so it is set before
    // anything else runs; a value the user set is kept.
    setenv("Malloc", "1", 0);
    return varnelo::app::applicationMain(argc, argv);
}
