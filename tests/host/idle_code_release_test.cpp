// SPDX-License-Identifier: GPL-3.0-or-later
// The script engine's code goes back to the kernel once per rest of the
// script thread: not while it works, not again and again while it rests,
// and the engine runs on afterwards.

#include "host/detail/idle_code_release.h"

#include <JavaScriptCore/JavaScript.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/main_loop.h"

using namespace std::chrono_literals;
using varnelo::host::IdleCodeRelease;

namespace {

struct Step {
    std::chrono::nanoseconds workSinceLastCheck;
    std::uint64_t releasesAfter;
};

TEST(IdleCodeRelease, ReleasesOncePerRestAndNeverWhileTheThreadWorks) {
    GMainContext* context = g_main_context_new();
    std::chrono::nanoseconds cpu = 100ms;  // start-up, before the release exists
    std::uint64_t released = 0;
    {
        IdleCodeRelease release(context, 10ms,
                                {.threadCpuTime = [&] { return cpu; },
                                 .release =
                                     [&] {
                                         ++released;
                                         cpu += 30ms;  // paging out costs time of its own
                                     }});
        const Step steps[] = {
            {0ms, 1},  // the first check looks back only to the release's creation
            {0ms, 1},  // still resting: nothing more to release
            {1ms, 1},  // a check's own cost is no work
            {IdleCodeRelease::kIdleCpu, 1},  // an event: its code came back
            {0ms, 2},                        // the next rest releases it again
            {0ms, 2},
            {5ms, 2},
            {3ms, 2},  // working on
            {0ms, 3},
        };
        for (std::size_t i = 0; i < std::size(steps); ++i) {
            SCOPED_TRACE(i);
            cpu += steps[i].workSinceLastCheck;
            g_main_context_iteration(context, TRUE);  // one check
            EXPECT_EQ(release.releases(), steps[i].releasesAfter);
            EXPECT_EQ(released, steps[i].releasesAfter);
        }
    }
    // Gone with the release: the context has nothing left to run.
    EXPECT_FALSE(g_main_context_iteration(context, FALSE));
    g_main_context_unref(context);
}

std::string evaluate(JSGlobalContextRef js, const char* source) {
    JSStringRef script = JSStringCreateWithUTF8CString(source);
    JSValueRef exception = nullptr;
    JSValueRef value = JSEvaluateScript(js, script, nullptr, nullptr, 1, &exception);
    JSStringRelease(script);
    JSStringRef text = JSValueToStringCopy(js, exception ? exception : value, nullptr);
    std::string out(JSStringGetMaximumUTF8CStringSize(text), '\0');
    out.resize(JSStringGetUTF8CString(text, out.data(), out.size()) - 1);
    JSStringRelease(text);
    return out;
}

TEST(IdleCodeRelease, TheRealEngineRunsOnAfterItsCodeWentBack) {
    varnelo::test::LogCapture log;
    const char* work =
        "JSON.stringify([3, 1, 2].sort().map(n => ({n, s: 'x'.repeat(n)}))) + "
        "/b+/.exec('abbbc')[0] + [...new Map([[1, 'a'], [2, 'b']]).values()].join('')";
    JSGlobalContextRef js = JSGlobalContextCreate(nullptr);
    const std::string before = evaluate(js, work);
    ASSERT_EQ(before,
              "[{\"n\":1,\"s\":\"x\"},{\"n\":2,\"s\":\"xx\"},{\"n\":3,\"s\":\"xxx\"}]bbbab");

    GMainContext* context = g_main_context_new();
    {
        IdleCodeRelease release(context, 10ms);
        varnelo::test::runUntil(context, [&] { return release.releases() > 0; });
        EXPECT_EQ(release.releases(), 1u);
    }
    g_main_context_unref(context);

    EXPECT_EQ(evaluate(js, work), before);
    JSGlobalContextRelease(js);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" MB of the script engine's code went back to the kernel"),
              std::string::npos)
        << lines[0];
}

}  // namespace
