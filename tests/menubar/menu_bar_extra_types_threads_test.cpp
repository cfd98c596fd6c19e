// SPDX-License-Identifier: GPL-3.0-or-later
// The conversions' tables are made on first use, which may come from any
// thread: several threads convert at once from the start of the process
// and must all see whole tables. Run under ThreadSanitizer by `make tsan`.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "menubar/menu_bar_extra_types.h"
#include "tests/support/log_capture.h"

namespace {

using varnelo::host::Value;
namespace types = varnelo::menubar::MenuBarExtraTypes;

TEST(MenuBarExtraTypesThreads, ThreadsThatConvertFirstAtOnceAllSeeWholeTables) {
    varnelo::test::LogCapture log;
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::atomic<bool> go{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load(std::memory_order_acquire)) {
            }
            for (int i = 0; i < kRounds; ++i) {
                bool ok = types::NSEventModifierFlags(Value("FUNCTION")) == 0x800000u &&
                          types::NSControlStateValue(Value("ON")) == 1 &&
                          types::NSEventModifierFlags(Value(0x80000)) == 0x80000u;
                if (t == 0 && i % 500 == 0) ok = ok && types::NSControlStateValue(Value(7)) == -1;
                if (!ok) ++wrong;
            }
        });
    }
    go.store(true, std::memory_order_release);
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(log.lines().size(), std::size_t{kRounds / 500});
}

}  // namespace
