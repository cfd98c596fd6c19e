// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/tray/menu_properties.h"

#include <gtest/gtest.h>

#include "platform/tray/tray.h"

namespace tray = varnelo::platform::tray;
using Shortcut = std::vector<std::vector<std::string>>;

TEST(EscapeLabel, DoublesEveryUnderscoreSoTheTitleShowsAsGiven) {
    EXPECT_EQ(tray::escapeLabel("Quit"), "Quit");
    EXPECT_EQ(tray::escapeLabel("_a__b_"), "__a____b__");
    EXPECT_EQ(tray::escapeLabel(""), "");
    EXPECT_EQ(tray::escapeLabel("Ä_ö"), "Ä__ö");
}

TEST(ShortcutFor, ReadsTheModifiersTheWayQtDoesOnLinux) {
    struct Case {
        std::optional<std::string> key;
        std::uint64_t mask;
        Shortcut expected;
    };
    using namespace tray::modifier;
    // Command becomes Control, and control becomes Super. Names come in the order Control, Alt,
    // Shift, Super, then the key. A capital Q brings its own Shift, which a shift bit in the mask
    // must not double. An empty or absent key gives no shortcut at all.
    const Case cases[] = {
        {"q", option, {{"Alt", "q"}}},
        {"q", shift, {{"Shift", "q"}}},
        {"q", command, {{"Control", "q"}}},
        {"q", control, {{"Super", "q"}}},
        {"q", 0, {{"q"}}},
        {"q", command | option | shift | control, {{"Control", "Alt", "Shift", "Super", "q"}}},
        {"q", capsLock | numericPad | help | function, {{"q"}}},
        {"Q", 0, {{"Shift", "q"}}},
        {"Q", shift, {{"Shift", "q"}}},
        {",", command, {{"Control", ","}}},
        {"", command, {}},
        {std::nullopt, option, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tray::shortcutFor(c.key, c.mask), c.expected)
            << "key " << c.key.value_or("<absent>") << " mask 0x" << std::hex << c.mask;
    }
}
