// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/core/log.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace varnelo::platform {
namespace {

std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}

LogSink& testSink() {
    static LogSink sink;
    return sink;
}

void openSystemLogOnce() {
    static std::once_flag once;
    std::call_once(once, [] { openlog("varnelo", LOG_PID, LOG_USER); });
}

}  // namespace

void logLine(std::string_view line) {
    {
        std::lock_guard lock(sinkMutex());
        if (testSink()) {
            // The sink runs with the mutex held, so it must not log or replace itself.
            testSink()(line);
            return;
        }
    }
    std::string text(line);
    // One write per line keeps lines from different threads whole on stderr.
    std::string withNewline = text + '\n';
    ssize_t ignored = ::write(STDERR_FILENO, withNewline.data(), withNewline.size());
    (void)ignored;
    openSystemLogOnce();
    // The fixed format keeps a percent sign in the text literal.
    syslog(LOG_NOTICE, "%s", text.c_str());
}

void setLogSinkForTesting(LogSink sink) {
    std::lock_guard lock(sinkMutex());
    testSink() = std::move(sink);
}

}  // namespace varnelo::platform
