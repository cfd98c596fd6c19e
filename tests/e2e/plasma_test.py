#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Varnelo on KDE Plasma 5.27 (X11), installed into a fresh prefix and started
in a headless kwin_x11 + plasmashell whose colour scheme is Breeze Dark.
Plasma's system tray draws only an item's icon, so there the bars are the
icon while one types. The item must show in the tray and open its menu on
a left click (Plasma calls Activate first and opens the menu only when that
call fails); at rest its icon, which Plasma draws by name from the item's
IconThemePath, must be light on the dark panel and its tooltip must say
"Varnelo"; a change of colour scheme while it runs must change the colour
of the bars it draws; its log must name the host it found and where the
title goes; and it must leave the tray when quit.

Usage: plasma_test.py --build DIR [--artifacts DIR] [unittest options]
"""

from __future__ import annotations

import os
import re
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import script  # noqa: E402
from harness.desktop import ITEM_INTERFACE, DesktopError  # noqa: E402
from harness.shells import HeadlessPlasma, luminance  # noqa: E402
from harness.tray_app import ShellTestCase, TrayApp  # noqa: E402

OPTIONS = script.options("--build")
PREFIX: str | None = None

RATE = 10.0
# Light enough to read on Breeze Dark's panel, dark enough on Breeze's.
LIGHT, DARK = 150, 100


def setUpModule():
    global PREFIX
    if not OPTIONS.build:
        raise unittest.SkipTest("no --build given")
    for program in ("plasmashell", "kwin_x11", "plasma-apply-colorscheme", "/usr/libexec/xdg-desktop-portal"):
        if shutil.which(program) is None:
            raise unittest.SkipTest(f"{program} is not installed (scripts/setup.sh test installs it)")
    PREFIX = script.install(OPTIONS.build)
    ShellTestCase.program = os.path.join(PREFIX, "bin/varnelo")


def tearDownModule():
    script.remove(PREFIX)


def artifact(name: str) -> str:
    return os.path.join(script.artifacts_dir(), name)


def pixmap_colours(properties: dict) -> list[tuple[int, int, int]]:
    """The colours of the opaque pixels of the item's largest IconPixmap
    (ARGB32 in network byte order)."""
    pixmaps = properties.get("IconPixmap") or []
    if not pixmaps:
        return []
    width, height, data = max(pixmaps, key=lambda p: p[0] * p[1])
    raw = bytes(data) if not isinstance(data, str) else data.encode("latin-1")
    return [tuple(raw[i + 1:i + 4]) for i in range(0, min(len(raw), width * height * 4), 4) if raw[i] > 128]


def typical(levels: list[float]) -> float:
    levels = sorted(levels)
    return levels[len(levels) // 2] if levels else 0.0


class OnPlasmaWithBreezeDark(ShellTestCase):

    @classmethod
    def make_desktop(cls):
        return HeadlessPlasma(colour_scheme="BreezeDark")

    def tray_corner(self) -> tuple[int, int, int, int]:
        """The right-hand end of the panel, tray and clock, for pictures."""
        x, y, w, h = self.desk.bar
        return w - 320, y, 320, h

    def drawn_pixels(self, strip, extent) -> list[tuple[int, int, int]]:
        """What the item draws: the pixels of its extent that differ from the
        panel without it."""
        base = self.desk._panel_baseline
        x0 = self.desk.bar[0]
        return [strip[y][x - x0] for y in range(len(strip)) for x in range(extent[0], extent[1] + 1)
                if strip[y][x - x0] != base[y][x - x0]]

    def bars_while_typing(self, app: TrayApp, seconds: float) -> list[tuple[int, int, int]]:
        """Types for `seconds` and returns the colours of the bars the item
        drew into its pixmaps meanwhile (the frames without its named icon)."""
        typing = self.desk.type_keys(int(RATE * seconds), rate=RATE, wait=False)
        colours = []
        while typing.poll() is None:
            props = app.properties()
            if not props["IconName"]:
                colours += pixmap_colours(props)
            time.sleep(0.25)
        return colours

    def test_at_rest_the_icon_is_light_on_the_dark_panel_and_the_tooltip_and_log_say_enough(self):
        desk = self.desk
        background = desk.panel_background()
        self.assertLess(luminance(background), 80, f"Breeze Dark's panel is not dark here: {background}")
        app = self.start()
        try:
            extent = desk.wait_for_item_drawn()
        except Exception:
            self.fail_with_log(app, "nothing of the item was drawn in the system tray")
        desk.screenshot(artifact("plasma-breeze-dark-resting.png"), crop=self.tray_corner())
        props = app.properties()

        with self.subTest("the resting icon is light on the dark panel"):
            levels = [luminance(p) for p in self.drawn_pixels(desk.panel_pixels(), extent)]
            self.assertTrue(levels, "the icon drew nothing")
            bright = sorted(levels)[len(levels) * 9 // 10]
            self.assertGreaterEqual(bright, LIGHT,
                                    f"the resting icon is dark on the panel {background}: luminance "
                                    f"{bright:.0f} at the 90th percentile, {max(levels):.0f} at most, over "
                                    f"{len(levels)} pixels (IconName {props['IconName']!r} from "
                                    f"{props['IconThemePath']!r})")

        with self.subTest("the tooltip at rest says Varnelo"):
            icon, _, title, text = props["ToolTip"]
            self.assertIn("Varnelo", title, f"the tooltip's title at rest is {title!r} (its text {text!r})")

        log = app.log()
        with self.subTest("the log names the host it found"):
            self.assertTrue(re.search(r"^tray: .*\b(kded5|plasmashell|plasma|kde)\b", log, re.I | re.M),
                            f"no tray: line of the log names the host\n--- its log ---\n{log}")
        with self.subTest("the log names where the title goes"):
            self.assertTrue(re.search(r"^tray: .*\bicon\b", log, re.I | re.M),
                            "no tray: line of the log says the title is drawn into the icon"
                            f"\n--- its log ---\n{log}")

    def test_a_left_click_on_the_icon_opens_the_menu(self):
        desk = self.desk
        app = self.start()
        first, last = desk.wait_for_item_drawn()
        try:
            x, y, w, h = desk.open_tray_menu(button=1)
        except DesktopError as error:
            desk.park_pointer()
            desk.screenshot(artifact("plasma-left-click-no-menu.png"),
                            crop=(desk.width - 400, desk.bar[1] - 300, 400, 300 + desk.bar[3]))
            # Say what Plasma was told: it opens the menu only when Activate fails.
            try:
                desk.gdbus_call(app.bus_name, "/StatusNotifierItem", f"{ITEM_INTERFACE}.Activate", "0", "0")
                answer = "success"
            except DesktopError as refusal:
                answer = str(refusal)
            self.fail_with_log(app, f"a left click on the icon (x {first}..{last}) opened no menu ({error}); "
                                    f"Activate answers: {answer}")
        desk.screenshot(artifact("plasma-menu-open.png"),
                        crop=(desk.width - 400, y - 16, 400, desk.height - y + 16))
        icon_x = (first + last) // 2
        self.assertLessEqual(y + h, desk.bar[1] + 1, f"the menu's box {(x, y, w, h)} is not above the panel")
        self.assertTrue(x - 40 <= icon_x <= x + w + 40,
                        f"the menu at {(x, y, w, h)} is far from the icon at x={icon_x}")
        self.assertGreater(h, 150, f"the menu at {(x, y, w, h)} is too short for Varnelo's entries")
        desk.close_menu()

    def test_while_typing_the_bars_are_the_icon(self):
        desk = self.desk
        app = self.start()
        first, last = desk.wait_for_item_drawn()
        at_rest = desk.panel_pixels()
        typing = desk.type_keys(int(RATE * 4), rate=RATE, wait=False)
        frames = desk.frames_while(typing, every=0.25, read=app.properties)
        desk.screenshot(artifact("plasma-typing.png"), crop=self.tray_corner())

        shown = [(props["IconName"], bool(props["IconPixmap"]), props["XAyatanaLabel"]) for _, props in frames]
        self.assertTrue(any(name == "" and pixmap for name, pixmap, _ in shown),
                        f"the icon was never the drawn bars while typing: (IconName, has IconPixmap, "
                        f"XAyatanaLabel) {shown}")
        self.assertEqual([label for *_, label in shown if label.strip()], [], "a label for a panel that draws none")
        box = range(first - 3, last + 4)
        x0 = desk.bar[0]
        changed = [any(strip[y][x - x0] != at_rest[y][x - x0] for y in range(len(strip)) for x in box)
                   for strip, _ in frames]
        self.assertGreater(sum(changed), len(changed) // 2,
                           f"the tray's icon changed in only {sum(changed)} of {len(changed)} frames while typing")

    def test_a_new_colour_scheme_recolours_the_bars_without_a_restart(self):
        desk = self.desk
        app = self.start()
        desk.wait_for_item_drawn()
        on_dark = self.bars_while_typing(app, 3)
        self.assertTrue(on_dark, "no bars were drawn into the icon while typing")

        self.addCleanup(desk.set_colour_scheme, "BreezeDark")
        desk.set_colour_scheme("BreezeLight")
        desk.screenshot(artifact("plasma-breeze-light-resting.png"), crop=self.tray_corner())
        on_light = self.bars_while_typing(app, 3)
        desk.screenshot(artifact("plasma-breeze-light-typing.png"), crop=self.tray_corner())
        self.assertIsNone(app.process.poll(), "Varnelo ended when the colour scheme changed")
        self.assertTrue(on_light, "no bars were drawn into the icon while typing under Breeze")

        dark_level = typical([luminance(c) for c in on_dark])
        light_level = typical([luminance(c) for c in on_light])
        seen = (f"bars under Breeze Dark {on_dark[len(on_dark) // 2]} (luminance {dark_level:.0f}), "
                f"under Breeze {on_light[len(on_light) // 2]} (luminance {light_level:.0f})")
        self.assertGreaterEqual(dark_level, LIGHT, f"the bars are not light on Breeze Dark's panel: {seen}")
        self.assertLessEqual(light_level, DARK, f"the bars did not turn dark for Breeze's light panel: {seen}")

    def test_quitting_from_the_menu_ends_the_program_and_takes_the_item_out_of_the_tray(self):
        self.check_quit_from_menu("plasma", "tray")


if __name__ == "__main__":
    script.main()
