#!/usr/bin/env python3
"""Varnelo on a Wayland desktop: installed into a fresh prefix and started
in a headless sway session whose bar is waybar, with no X display and no
readable keyboard. Its item must show in waybar's tray (which cannot look up
icon names in an item's own folder, so it draws the item's pixmap), its menu
must answer, and, with no way to hear keys, it must offer keyboard access.

Usage: wayland_test.py --build DIR [--artifacts DIR] [unittest options]
"""

from __future__ import annotations

import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import script  # noqa: E402
from harness.desktop import find_menu_items, split_item, wait_until  # noqa: E402
from harness.wayland import BAR_HEIGHT, HeadlessWayland  # noqa: E402

OPTIONS = script.options("--build")
PREFIX: str | None = None

# The symbolic icon's colour on a dark panel.
FOREGROUND_ON_DARK = (0xee, 0xee, 0xec)


def setUpModule():
    global PREFIX
    if not OPTIONS.build:
        raise unittest.SkipTest("no --build given")
    for program in ("sway", "waybar", "grim", "setpriv"):
        if shutil.which(program) is None:
            raise unittest.SkipTest(f"{program} is not installed")
    # Readable by the session's unprivileged user.
    PREFIX = script.install(OPTIONS.build, readable_by_all=True)


def tearDownModule():
    script.remove(PREFIX)


def near(colour, wanted, tolerance=40) -> bool:
    return all(abs(a - b) <= tolerance for a, b in zip(colour, wanted))


class VarneloInAWaylandSessionWithWaybar(unittest.TestCase):

    def setUp(self):
        self.session = script.desktop_for(self, HeadlessWayland())

    def fail_with_log(self, message: str):
        self.fail(f"{message}\n--- varnelo.log ---\n{self.session.log_text('varnelo')}"
                  f"\n--- sway.log (tail) ---\n{self.session.log_text('sway')[-3000:]}")

    def test_the_item_shows_in_waybar_answers_over_the_bus_and_asks_for_keyboard_access(self):
        session = self.session
        self.assertNotIn("DISPLAY", session.env())
        app = session.launch([os.path.join(PREFIX, "bin/varnelo")], log_name="varnelo")
        try:
            items = session.wait_for_items(lambda found: len(found) == 1, timeout=20)
        except Exception:
            self.fail_with_log("the item never registered with waybar's watcher")
        bus_name, _ = split_item(items[0])
        props = session.item_properties(items[0])
        self.assertEqual(props["IconName"], "varnelo-symbolic")
        sizes = sorted(width for width, height, _ in props["IconPixmap"])
        self.assertIn(24, sizes, "no pixmap for waybar's 24-pixel icons")

        # Without a readable keyboard (no input group here) the menu offers
        # access, and asking for it explains the evdev route.
        menu_path = props["Menu"]
        entry = wait_until(lambda: find_menu_items(session.menu_layout(bus_name, menu_path),
                                                   "Allow keyboard access…"), 10,
                           "the Allow keyboard access… entry")[0]
        self.assertTrue(session.click_menu_item(bus_name, menu_path, entry["id"]))
        wait_until(lambda: "read the keyboard devices" in session.log_text("varnelo"), 5,
                   "the keyboard access notice in the log")
        self.assertIn("On Wayland", session.log_text("varnelo"))

        # The item's pixels in the bar: the symbolic icon, drawn in the
        # dark panel's foreground (not waybar's broken-image icon).
        try:
            x, y = session.wait_for_tray_icon(timeout=15)
        except Exception:
            self.fail_with_log("nothing was drawn into waybar's tray")
        icon = session.pixels(max(0, x - 16), 0, 32, BAR_HEIGHT)
        light = [p for row in icon for p in row if near(p, FOREGROUND_ON_DARK)]
        self.assertGreater(len(light), 20, f"the icon's foreground is missing: {icon[BAR_HEIGHT // 2]}")
        session.screenshot(os.path.join(script.artifacts_dir(), "waybar-item.png"), crop=(0, 0, 200, BAR_HEIGHT))

        self.assertIsNone(app.poll(), "varnelo exited")
        app.terminate()
        self.assertEqual(app.wait(timeout=5), 0, session.log_text("varnelo"))


if __name__ == "__main__":
    script.main()
