// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The program's diagnostic log: one plain line per call, to stderr and to
// the system log (journald or syslog), with no levels of our own.

#include <functional>
#include <string_view>

namespace varnelo::platform {

// Writes one line. A trailing newline is not needed.
// Thread: any. Real-time safe: no (it writes to a file descriptor).
void logLine(std::string_view line);

// Tests capture lines instead of (not in addition to) the real outputs.
// Passing an empty function restores the real outputs.
// Thread: any.
using LogSink = std::function<void(std::string_view)>;
void setLogSinkForTesting(LogSink sink);

}  // namespace varnelo::platform
