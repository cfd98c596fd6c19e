// SPDX-License-Identifier: GPL-3.0-or-later
// The double must fail a test where the real status bar would fault.

#include "tests/platform/tray/fake_tray.h"

#include <gtest/gtest-spi.h>

using varnelo::test::FakeTray;

TEST(FakeTray, FailsATestThatInsertsPastTheEndOrIntoASecondMenu) {
    // Each block makes its own FakeTray because EXPECT_FATAL_FAILURE cannot use the enclosing
    // test's local variables. The menu is empty, so 0 is the one index it would accept.
    EXPECT_FATAL_FAILURE(
        {
            FakeTray tray;
            tray.makeMenu()->insertItem(tray.makeMenuItem(), 1);
        },
        "past the end");
    EXPECT_FATAL_FAILURE(
        {
            FakeTray tray;
            auto item = tray.makeMenuItem();
            tray.makeMenu()->insertItem(item, 0);
            tray.makeMenu()->insertItem(item, 0);
        },
        "already in a menu");
    // The status item claims the menu first, so the submenu call finds an owner already set.
    EXPECT_FATAL_FAILURE(
        {
            FakeTray tray;
            auto menu = tray.makeMenu();
            tray.makeStatusItem()->setMenu(menu);
            tray.makeMenuItem()->setSubmenu(menu);
        },
        "another owner");
}
