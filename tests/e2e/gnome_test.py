#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Varnelo on GNOME Shell 43 (X11), installed into a fresh prefix and started
in a headless gnome-shell. With the AppIndicator extension the shell hosts
the tray and draws an item's label beside its icon, so there the bars are
the label: the item must show in the top bar, open its menu on a left
click, keep its width while one types and at rest, draw light bars when
asked to draw them into the icon (the top bar is always dark), and leave
the bar when quit. Without the extension nothing hosts a tray: the program
must say so, in its log and once in a notification that says what to
install.

Usage: gnome_test.py --build DIR [--artifacts DIR] [unittest options]
"""

from __future__ import annotations

import os
import re
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import script  # noqa: E402
from harness.desktop import WATCHER_NAME, wait_until  # noqa: E402
from harness.shells import GNOME_BAR_HEIGHT, HeadlessGnome, NotificationWatch, luminance, runs  # noqa: E402
from harness.tray_app import ShellTestCase  # noqa: E402

OPTIONS = script.options("--build")
PREFIX: str | None = None
EXTENSION_DIR = "/usr/share/gnome-shell/extensions/ubuntu-appindicators@ubuntu.com"

# Ten keys a second, as a person types.
RATE = 10.0
# At rest the label must fill its place: no blank run beside the icon wider
# than the few pixels the extension leaves between an icon and its label.
MAX_RESTING_GAP = 6


def setUpModule():
    global PREFIX
    if not OPTIONS.build:
        raise unittest.SkipTest("no --build given")
    for program in ("gnome-shell", "gjs", "dbus-monitor"):
        if shutil.which(program) is None:
            raise unittest.SkipTest(f"{program} is not installed (scripts/setup.sh test installs it)")
    if not os.path.isdir(EXTENSION_DIR):
        raise unittest.SkipTest("the AppIndicator extension is not installed")
    PREFIX = script.install(OPTIONS.build)
    ShellTestCase.program = os.path.join(PREFIX, "bin/varnelo")


def tearDownModule():
    script.remove(PREFIX)


def artifact(name: str) -> str:
    return os.path.join(script.artifacts_dir(), name)


def top_bar_corner(desk) -> tuple[int, int, int, int]:
    """The right-hand end of the top bar, where the item sits, for pictures."""
    return desk.width - 320, 0, 320, GNOME_BAR_HEIGHT


class OnGnomeWithTheAppIndicatorExtension(ShellTestCase):

    @classmethod
    def make_desktop(cls):
        return HeadlessGnome()

    def icon_and_end(self, strip) -> tuple[tuple[int, int], int] | None:
        """The icon's columns (first, last) and the item's last drawn column on
        the screen: the icon is the first unbroken run of what the item draws."""
        found = runs(self.desk.changed_columns(strip))
        if not found:
            return None
        x0 = self.desk.tray_area()[0]
        return (x0 + found[0][0], x0 + found[0][1]), x0 + found[-1][1]

    def test_the_item_shows_in_the_top_bar_and_a_left_click_opens_its_menu(self):
        desk = self.desk
        app = self.start()
        try:
            first, _ = desk.wait_for_item_drawn()
        except Exception:
            self.fail_with_log(app, "nothing of the item was drawn in the top bar's right-hand box")
        desk.screenshot(artifact("gnome-resting.png"), crop=top_bar_corner(desk))
        icon_x = desk.icon_point((first, first))[0]
        try:
            x, y, w, h = desk.open_tray_menu(button=1)
        except Exception as error:
            self.fail_with_log(app, f"a left click on the icon at x={icon_x} opened no menu: {error}")
        desk.screenshot(artifact("gnome-menu-open.png"),
                        crop=(desk.width - 400, 0, 400, min(desk.height, y + h + 16)))
        # The item's own menu: below the top bar, under the icon, and as tall
        # as its eight entries and two separators.
        self.assertGreaterEqual(y, GNOME_BAR_HEIGHT - 1,
                                f"the menu's box {(x, y, w, h)} is not below the top bar")
        self.assertTrue(x <= icon_x <= x + w, f"the menu at {(x, y, w, h)} is not under the icon at x={icon_x}")
        self.assertGreater(h, 200, f"the menu at {(x, y, w, h)} is too short for Varnelo's entries")
        desk.close_menu()

    def test_the_bars_are_the_label_and_the_item_keeps_its_width_typing_and_at_rest(self):
        desk = self.desk
        app = self.start()
        desk.wait_for_item_drawn()
        resting_label = app.properties()["XAyatanaLabel"]
        moments = [("rest", desk.panel_pixels(), resting_label) for _ in range(4)]

        typing = desk.type_keys(int(RATE * 5), rate=RATE, wait=False)
        frames = desk.frames_while(typing, every=0.25, read=lambda: app.properties()["XAyatanaLabel"])
        moments += [("typing", strip, label) for strip, label in frames]
        desk.screenshot(artifact("gnome-typing.png"), crop=top_bar_corner(desk))

        # The energy decays to nothing within seconds, and the label comes back
        # to what it was before the first key.
        try:
            wait_until(lambda: app.properties()["XAyatanaLabel"] == resting_label, 30, "the resting label")
        except Exception:
            self.fail_with_log(app, f"the label did not come back to {resting_label!r} after typing: "
                                    f"{app.properties()['XAyatanaLabel']!r}")
        moments.append(("rest again", desk.wait_for_still(desk.bar, "the top bar at rest"), resting_label))
        moments += [("rest again", desk.panel_pixels(), resting_label) for _ in range(3)]
        desk.screenshot(artifact("gnome-rest-after-typing.png"), crop=top_bar_corner(desk))

        typed = [label for moment, _, label in moments if moment == "typing"]
        with self.subTest("the label holds the bars while typing"):
            self.assertTrue(any(label.strip() for label in typed),
                            f"XAyatanaLabel stayed blank while typing: {typed}")

        seen = []
        for moment, strip, label in moments:
            found = self.icon_and_end(strip)
            self.assertIsNotNone(found, f"the item was not in the top bar ({moment}, label {label!r})")
            seen.append((moment, found[0], found[1], label))
        table = "\n".join(f"  {moment:10} icon at x={icon[0]}..{icon[1]}, item ends at x={end}, label {label!r}"
                          for moment, icon, end, label in seen)
        icon_first, icon_last = seen[0][1]
        with self.subTest("the icon stays where it is"):
            self.assertEqual(len({icon for _, icon, _, _ in seen}), 1,
                             f"the icon moved, so the item changed its width:\n{table}")

        # The bar left of the icon is as it was without the item, in every
        # frame: nothing there was pushed about either.
        x0, left = desk.tray_area()[0], min(icon for _, (icon, _), _, _ in seen)
        moved = [(moment, label) for moment, strip, label in moments
                 if any(strip[y][x] != desk._panel_baseline[y][x]
                        for x in range(x0, left) for y in range(GNOME_BAR_HEIGHT))]
        with self.subTest("nothing left of the icon moves"):
            self.assertFalse(moved, "the top bar left of the icon changed in these frames (moment, label)")

        label_end = max(end for _, _, end, _ in seen)
        rest_strip = moments[0][1]
        with self.subTest("the pixels right of the icon follow the typing"):
            changed = [any(strip[y][x] != rest_strip[y][x]
                           for x in range(icon_last + 1, label_end + 1) for y in range(GNOME_BAR_HEIGHT))
                       for moment, strip, _ in moments if moment == "typing"]
            self.assertTrue(any(changed), f"the pixels right of the icon never changed while typing:\n{table}")

        # At rest the label fills its place: no blank stretch beside the icon
        # where the bars stand while typing.
        gaps = []
        for moment, strip, label in moments:
            if moment != "typing":
                icon = self.icon_and_end(strip)[0]
                blank = [all(strip[y][x] == desk._panel_baseline[y][x] for y in range(GNOME_BAR_HEIGHT))
                         for x in range(icon[1] + 1, label_end + 1)]
                gaps.append((moment, max((b - a + 1 for a, b in runs(blank)), default=0), icon[1] + 1, label))
        with self.subTest("no blank gap beside the icon at rest"):
            wide = [g for g in gaps if g[1] > MAX_RESTING_GAP]
            self.assertFalse(wide, f"at rest a blank gap stands right of the icon, up to x={label_end} where "
                                       f"the label ends while typing: (moment, widest blank run in px, from x, "
                                       f"label) {wide}")

    def test_bars_drawn_into_the_icon_are_light_on_the_dark_top_bar(self):
        desk = self.desk
        background = desk._panel_baseline[GNOME_BAR_HEIGHT // 2][desk.tray_area()[0]]
        self.assertLess(luminance(background), 60, f"GNOME's top bar is not dark here: {background}")
        app = self.start(env={"VARNELO_TRAY_TITLE": "icon"})
        first, last = desk.wait_for_item_drawn()
        at_rest = desk.panel_pixels()
        box = range(first - 4, last + 5)

        typing = desk.type_keys(int(RATE * 4), rate=RATE, wait=False)
        frames = desk.frames_while(typing, every=0.25, read=lambda: app.properties()["IconName"])
        desk.screenshot(artifact("gnome-title-icon.png"), crop=top_bar_corner(desk))
        self.assertEqual(app.properties()["XAyatanaLabel"].strip(), "", "a label beside bars drawn into the icon")

        brightness = []
        for strip, icon_name in frames:
            drawn = [strip[y][x] for y in range(GNOME_BAR_HEIGHT) for x in box
                     if strip[y][x] != desk._panel_baseline[y][x]]
            if icon_name or not drawn or all(strip[y][x] == at_rest[y][x]
                                              for y in range(GNOME_BAR_HEIGHT) for x in box):
                continue  # the named icon, not the bars
            levels = sorted(luminance(p) for p in drawn)
            brightness.append((round(levels[len(levels) * 9 // 10]), round(levels[-1]), len(drawn)))
        self.assertTrue(brightness, "the bars never replaced the icon while typing with VARNELO_TRAY_TITLE=icon")
        # The extension reads every property it knows of after each NewIcon
        # and logs an error, stack and all, for each one the item lacks.
        missing = sorted(set(re.findall(r"No such property \S+", desk.log_text("gnome-shell"))))
        self.assertFalse(missing, "the shell's log has errors for properties the item lacks")
        light = [b for b in brightness if b[0] >= 150]
        self.assertGreater(len(light), len(brightness) // 2,
                           f"the bars are not light on the top bar {background}; per frame (luminance of the "
                           f"90th percentile, of the brightest pixel, pixels drawn): {brightness}")

    def test_quitting_from_the_menu_ends_the_program_and_takes_the_item_out_of_the_top_bar(self):
        self.check_quit_from_menu("gnome", "top bar")


class OnGnomeWithoutATrayHost(ShellTestCase):
    """The shell as it comes, without the extension: no StatusNotifierWatcher at all."""

    @classmethod
    def make_desktop(cls):
        return HeadlessGnome(extension=False)

    def test_the_log_and_one_notification_say_there_is_no_tray_host_and_what_to_install(self):
        desk = self.desk
        self.assertFalse(desk.name_has_owner(WATCHER_NAME))
        notices = NotificationWatch(desk)
        self.addCleanup(notices.stop)
        app = self.start(registered=False)

        def from_varnelo() -> list[dict]:
            return [call for call in notices.calls()
                    if desk.gdbus_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus.GetConnectionUnixProcessID",
                                       call["sender"])[0] == app.process.pid]

        with self.subTest("the log says nothing hosts the tray"):
            no_host = re.compile(r"^tray: .*\bno\b.*\b(tray|host|watcher)\b", re.I | re.M)
            try:
                wait_until(lambda: no_host.search(app.log()), 20, "the log to say there is no tray host")
            except Exception:
                self.fail_with_log(app, "the log never said that nothing hosts the tray")

        with self.subTest("a notification says to install the AppIndicator extension, once"):
            try:
                sent = wait_until(from_varnelo, 20, "a notification from Varnelo")
            except Exception:
                self.fail_with_log(app, "no notification came from Varnelo; the Notify calls seen: "
                                        f"{notices.calls()}")
            # The shell shows it as a banner under the top bar, for a person to read.
            banner = (desk.width // 4, GNOME_BAR_HEIGHT, desk.width // 2, 160)
            try:
                desk.wait_for_still(banner, "the notification's banner", quiet=0.5, timeout=10)
            finally:
                desk.screenshot(artifact("gnome-no-tray-notice.png"), crop=(0, 0, desk.width, 200))
            self.assertRegex(f"{sent[0]['summary']}\n{sent[0]['body']}", re.compile("AppIndicator", re.I),
                             f"the notification does not say to install the AppIndicator extension: {sent[0]}")
            # Typing goes on as ever and does not bring the notice back.
            desk.type_keys(int(RATE * 5), rate=RATE)
            self.assertTrue(app.menu_layout(), "the menu stopped answering")
            self.assertEqual(len(from_varnelo()), 1, f"the notice came more than once: {from_varnelo()}")
        self.assertIsNone(app.process.poll(), "Varnelo ended without a tray host")


if __name__ == "__main__":
    script.main()
