// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The instants at which the status item may tell the bus about a new
// title: a fixed grid of absolute times on the monotonic clock. Changes
// wait for the next grid point, so whoever listens on the bus learns the
// visualizer's frames and nothing finer, such as when each key went down.
//
// Thread: any. Real-time safe: yes (arithmetic only).

#include <chrono>
#include <cstdint>

namespace varnelo::platform::tray {

// The grid's step, in microseconds: the visualizer's own frame rate
// (20 a second).
inline constexpr std::int64_t kPublishGridMicros = 50'000;

// The tooltip's coarser grid: it names the title too, but only for whoever
// holds the pointer over the item.
inline constexpr std::int64_t kToolTipGridMicros = 1'000'000;

// The first grid point strictly after `nowMicros` (a monotonic time in
// microseconds, as g_get_monotonic_time gives it): never the present
// instant, even when that lies on the grid.
constexpr std::int64_t nextPublishPoint(std::int64_t nowMicros,
                                        std::int64_t gridMicros = kPublishGridMicros) {
    const std::int64_t slots =
        nowMicros >= 0 ? nowMicros / gridMicros : -((-nowMicros + gridMicros - 1) / gridMicros);
    return (slots + 1) * gridMicros;
}

// The same on the steady clock (the monotonic clock too).
inline std::chrono::steady_clock::time_point nextPublishPoint(
    std::chrono::steady_clock::time_point now) {
    using std::chrono::microseconds;
    const auto micros = std::chrono::duration_cast<microseconds>(now.time_since_epoch()).count();
    return std::chrono::steady_clock::time_point(microseconds(nextPublishPoint(micros)));
}

}  // namespace varnelo::platform::tray
