// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/detail/idle_code_release.h"

#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "platform/core/file_pages.h"
#include "platform/core/log.h"

namespace varnelo::host {
namespace {

std::chrono::nanoseconds ownThreadCpuTime() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

void releaseEngineCode() {
    static bool logged = false;
    // Looked up rather than taken as &JSGlobalContextCreate, which may name
    // a stub in this program rather than the function in the library.
    const void* inEngine = dlsym(RTLD_DEFAULT, "JSGlobalContextCreate");
    platform::FilePagesRelease release;
    if (inEngine) {
        release = platform::releaseFilePagesAt(inEngine);
    } else {
        release.error = "JavaScriptCore is not loaded";
    }
    if (logged) return;
    logged = true;
    if (!release.error.empty()) {
        platform::logLine("[host] the script engine's code stays resident at rest: " +
                          release.error);
        return;
    }
    const auto megabytes = [](std::size_t bytes) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
        return std::string(text);
    };
    // Should the second count be the higher one, the minimum keeps the unsigned subtraction below
    // from wrapping. With 30 MB before and 4 MB after, the line reports 26.0 MB returned and 4.0
    // MB kept.
    const std::size_t kept = std::min(release.residentBytesAfter, release.residentBytesBefore);
    std::string line =
        "[host] the script is at rest: " + megabytes(release.residentBytesBefore - kept) +
        " of the script engine's code went back to the kernel";
    if (kept > 0) line += " (" + megabytes(kept) + " stay, shared with other programs)";
    platform::logLine(line + "; from now on each rest does the same, unlogged");
}

}  // namespace

IdleCodeRelease::IdleCodeRelease(GMainContext* context, std::chrono::milliseconds interval,
                                 Hooks hooks)
    : hooks_(std::move(hooks)), lastCpu_(hooks_.threadCpuTime()) {
    const auto count = static_cast<guint>(interval.count());
    // Whole seconds take the coarser timer, which GLib can group with others to wake the process
    // less: 30000 becomes 30 seconds, 1500 stays in milliseconds.
    source_ = count % 1000 == 0 ? g_timeout_source_new_seconds(count / 1000)
                                : g_timeout_source_new(count);
    g_source_set_callback(source_, &IdleCodeRelease::onCheck, this, nullptr);
    g_source_attach(source_, context);
}

IdleCodeRelease::IdleCodeRelease(GMainContext* context, std::chrono::milliseconds interval)
    : IdleCodeRelease(context, interval, Hooks{&ownThreadCpuTime, &releaseEngineCode}) {}

IdleCodeRelease::~IdleCodeRelease() {
    // Destroying the source detaches it from the context, so no later check reaches a dead object;
    // the unref then drops the reference held since creation.
    g_source_destroy(source_);
    g_source_unref(source_);
}

gboolean IdleCodeRelease::onCheck(gpointer self) {
    static_cast<IdleCodeRelease*>(self)->check();
    return G_SOURCE_CONTINUE;
}

void IdleCodeRelease::check() {
    std::chrono::nanoseconds now = hooks_.threadCpuTime();
    // Over the intervals busy, quiet, quiet, busy, quiet the hook runs twice, at the second and
    // the fifth.
    if (now - lastCpu_ >= kIdleCpu) {
        released_ = false;  // it worked: what it ran is resident again
    } else if (!released_) {
        hooks_.release();
        released_ = true;
        ++releases_;
        now = hooks_.threadCpuTime();  // the release is not the script's work
    }
    lastCpu_ = now;
}

}  // namespace varnelo::host
