// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// CPU time of the calling thread, for figures that count only what the
// rendering itself costs, whatever else the machine is doing.

#include <time.h>

namespace varnelo::bench {

inline double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace varnelo::bench
