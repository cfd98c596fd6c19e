// SPDX-License-Identifier: GPL-3.0-or-later
// Without a session bus the tray says so once and keeps working in memory.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/tray/dbus_tray.h"
#include "tests/support/log_capture.h"

namespace tray = varnelo::platform::tray;

TEST(DbusTrayWithoutSessionBus, LogsOnceAndKeepsEverythingWorkingInMemory) {
    // Nowhere to find a bus: no address, no runtime folder socket, no X
    // display to start one from.
    auto runtime =
        std::filesystem::temp_directory_path() / ("varnelo-nobus-" + std::to_string(getpid()));
    std::filesystem::create_directories(runtime);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("DISPLAY");
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    varnelo::test::LogCapture log;

    {
        tray::DbusTray platform(tray::DbusTrayOptions{"varnelo", tray::IconTheme::Options{}});
        auto first = platform.makeStatusItem();
        auto second = platform.makeStatusItem();
        EXPECT_FALSE(tray::DbusTray::busNameOf(*first).has_value());

        first->button()->setTitle("Typing");
        EXPECT_EQ(first->button()->title(), "Typing");
        auto menu = platform.makeMenu();
        first->setMenu(menu);
        auto entry = platform.makeMenuItem();
        entry->setTitle("Quit");
        int presses = 0;
        entry->setAction([&] { ++presses; });
        menu->insertItem(entry, 0);
        menu->insertItem(platform.makeSeparatorItem(), 1);
        auto sub = platform.makeMenu();
        entry->setSubmenu(sub);
        EXPECT_EQ(first->menu(), menu);
        EXPECT_EQ(menu->numberOfItems(), 2);
        EXPECT_EQ(entry->submenu(), sub);
        menu->removeItem(entry);
        EXPECT_EQ(menu->numberOfItems(), 1);
        EXPECT_TRUE(menu->items()[0]->isSeparatorItem());
    }

    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("no D-Bus session bus"), std::string::npos) << lines[0];
    std::filesystem::remove_all(runtime);
}
