#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Varnelo as a person gets it: installed into a fresh prefix, started from
there inside a headless desktop with a real panel and a real sound server,
read and driven through its tray menu, typed at, listened to, and quit.

Usage: acceptance_test.py --build DIR [--artifacts DIR] [unittest options]
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import audio, script  # noqa: E402
from harness.desktop import (PANEL_SIZE, HeadlessDesktop, checked_labels,  # noqa: E402
                             find_menu_items, image_standard_deviation, menu_labels, split_item,
                             wait_until)

OPTIONS = script.options("--build")

SOUNDS = ["Triangle", "Square", "Soft Pad", "Organ", "No music"]
CLICK_MODELS = ["Soft Thock", "Mechanical", "Tick", "Typewriter"]
VOLUMES = ["200%", "150%", "100%", "75%", "50%", "25%"]
EXPECTED_MENU = ["Stop", "---",
                 ("Sound", SOUNDS),
                 ("Clicks", ["Key clicks", "---"] + CLICK_MODELS),
                 ("Music Volume", VOLUMES),
                 ("Click Volume", VOLUMES),
                 "---", "Start at Login", "Quit Varnelo"]
# The visualizer's bars, lowest to full; a blank bar is a space.
BAR_GLYPHS = {chr(c) for c in range(0x2582, 0x2589)}

PREFIX: str | None = None


def setUpModule():
    """Installs the build once, into a prefix nobody else uses."""
    global PREFIX
    if not OPTIONS.build:
        raise unittest.SkipTest("no --build given")
    PREFIX = script.install(OPTIONS.build)


def tearDownModule():
    script.remove(PREFIX)


def has_bars(label: str) -> bool:
    return any(c in BAR_GLYPHS for c in label)


class TheInstallHasEverythingADesktopNeeds(unittest.TestCase):

    def installed(self, relative: str) -> str:
        path = os.path.join(PREFIX, relative)
        self.assertTrue(os.path.isfile(path), f"{relative} is not installed")
        return path

    def test_the_program_its_bundle_launcher_icons_and_metadata_are_installed_and_valid(self):
        program = self.installed("bin/varnelo")
        self.assertTrue(os.access(program, os.X_OK))
        self.assertGreater(os.path.getsize(self.installed("share/varnelo/main.jsbundle")), 1000)
        for icon in ("share/icons/hicolor/scalable/apps/varnelo.svg",
                     "share/icons/hicolor/symbolic/apps/varnelo-symbolic.svg"):
            root = ElementTree.parse(self.installed(icon)).getroot()
            self.assertEqual(root.tag, "{http://www.w3.org/2000/svg}svg", icon)

        desktop_file = self.installed("share/applications/varnelo.desktop")
        checked = subprocess.run(["desktop-file-validate", desktop_file], capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        with open(desktop_file) as f:
            entry = dict(line.strip().split("=", 1) for line in f if "=" in line)
        self.assertEqual(entry["Icon"], "varnelo")
        self.assertEqual(entry["Exec"].split()[0].rsplit("/", 1)[-1], "varnelo")

        metainfo = self.installed("share/metainfo/org.varnelo.varnelo.metainfo.xml")
        checked = subprocess.run(["appstreamcli", "validate", "--no-net", metainfo], capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_autostart_is_written_only_when_asked_and_removed_again(self):
        program = os.path.join(PREFIX, "bin/varnelo")
        home = tempfile.mkdtemp(prefix="varnelo-home-")
        try:
            env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"))
            entry = os.path.join(home, "config", "autostart", "varnelo.desktop")
            done = subprocess.run([program, "--autostart", "on"], env=env, capture_output=True, text=True, timeout=10)
            self.assertEqual(done.returncode, 0, done.stderr)
            checked = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
            with open(entry) as f:
                fields = dict(line.strip().split("=", 1) for line in f if "=" in line)
            self.assertEqual(fields["Exec"].strip('"'), program)
            done = subprocess.run([program, "--autostart", "off"], env=env, capture_output=True, text=True, timeout=10)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertFalse(os.path.exists(entry))
            written = [os.path.join(d, f) for d, _, files in os.walk(home) for f in files]
            self.assertEqual(written, [])
        finally:
            shutil.rmtree(home, ignore_errors=True)


class APersonInstallsTypesChangesTheSoundAndQuits(unittest.TestCase):

    def setUp(self):
        self.desk = script.desktop_for(self, HeadlessDesktop())

    def fail_with_log(self, message: str):
        self.fail(f"{message}\n--- varnelo.log ---\n{self.desk.log_text('varnelo')}")

    def test_varnelo_plays_clicks_and_music_while_typing_follows_its_menu_and_quits(self):
        desk = self.desk
        app = desk.launch([os.path.join(PREFIX, "bin/varnelo")], log_name="varnelo")
        try:
            items = desk.wait_for_items(lambda found: len(found) == 1, timeout=20)
        except Exception:
            self.fail_with_log("the item never registered with the panel's watcher")
        item = items[0]
        bus_name, _ = split_item(item)
        props = desk.item_properties(item)
        menu_path = props["Menu"]

        # The engine starts on launch, so the menu offers to stop it; the
        # default sound and click model are the checked ones.
        wait_until(lambda: find_menu_items(desk.menu_layout(bus_name, menu_path), "Stop"), 10,
                   "the engine to start on launch")
        layout = desk.menu_layout(bus_name, menu_path)
        self.assertEqual(menu_labels(layout), EXPECTED_MENU)
        self.assertEqual(checked_labels(layout), ["Triangle", "Key clicks", "Soft Thock", "100%", "100%"])
        quit_entry = find_menu_items(layout, "Quit Varnelo")[0]
        self.assertEqual(quit_entry["properties"]["shortcut"], [["Control", "q"]])
        self.assertTrue(props["IconName"] or props["IconPixmap"], "the item has no icon")

        self.take_menu_pictures()

        # Typing: clicks and music, and the visualizer in the tooltip and,
        # as xfce4-panel draws no labels, in the icon.
        signals = desk.watch_signals(bus_name)
        recording = desk.start_recording()
        typed_at = recording.position()
        started_typing = time.monotonic()
        desk.type_keys(40, rate=8)
        typing_seconds = time.monotonic() - started_typing
        tooltips_while_typing = [desk.item_properties(item)["ToolTip"][3]]
        icons_while_typing = len(signals.signals("NewIcon"))
        labels_while_typing = signals.signals("XAyatanaNewLabel")
        time.sleep(2.0)

        chosen_at = recording.position()
        no_music = find_menu_items(layout, "No music")[0]
        self.assertTrue(desk.click_menu_item(bus_name, menu_path, no_music["id"]))
        time.sleep(1.0)
        typed_again_at = recording.position()
        desk.type_keys(40, rate=8)
        time.sleep(1.0)
        samples = desk.stop_recording()
        audio.write_sound_file(samples, os.path.join(script.artifacts_dir(), "app-typing.wav"))

        after = desk.menu_layout(bus_name, menu_path)
        self.assertEqual(checked_labels(after), ["No music", "Key clicks", "Soft Thock", "100%", "100%"])

        found = audio.clicks(samples)
        first = [c for c in found if typed_at <= c.time < chosen_at]
        second = [c for c in found if c.time >= typed_again_at]
        print(f"clicks {len(first)} + {len(second)} for 40 + 40 keys", file=sys.stderr)
        # A few notes' attacks may pass for clicks while the music plays.
        self.assertTrue(30 <= len(first) <= 52, f"{len(first)} clicks for 40 keys")
        self.assertTrue(30 <= len(second) <= 52, f"{len(second)} clicks for 40 keys with no music")

        music = audio.tonal_energy(samples, start=typed_at, end=chosen_at, click_list=found)
        notes = [t for t in audio.note_onsets(samples, click_list=found) if typed_at <= t < chosen_at]
        late = audio.notes_started_after(samples, chosen_at + 3.0, click_list=found)
        quiet = audio.tonal_energy(samples, start=chosen_at + 4.0, click_list=found)
        print(f"tonal energy {music:.4f} while playing, {quiet:.5f} after No music; "
              f"{len(notes)} notes, {len(late)} after", file=sys.stderr)
        self.assertGreater(music, 1e-3)
        # How many onsets the detector tells apart in a recording depends on
        # the composer's walk: a melody that stays on a pitch, or one under a
        # louder bass, rings on in its band without a new rise (busy runs have
        # shown one or two where a spectrogram showed half a dozen new notes).
        # The detector's own tests hold its sensitivity; here one is enough to
        # show that the default sound's notes can be seen through the clicks.
        self.assertGreaterEqual(len(notes), 1,
                                "no note of the default sound was seen, so none after No music proves nothing")
        self.assertEqual(late, [], "No music still starts notes")
        self.assertLess(quiet, 1e-3, "No music still sounds tonal")

        self.assertTrue(any(has_bars(tip) for tip in tooltips_while_typing),
                        f"no visualizer bars in the tooltip: {tooltips_while_typing}")
        self.assertGreater(icons_while_typing, 5, "the icon did not follow the typing")
        self.assertLessEqual(icons_while_typing, 20 * (typing_seconds + 1), "more than 20 icons a second")
        self.assertEqual(labels_while_typing, [], "a label for a panel that draws none")

        self.stop_and_start_again(bus_name, menu_path, item)

        started = time.monotonic()
        desk.click_menu_item(bus_name, menu_path, quit_entry["id"])
        try:
            status = app.wait(timeout=2)
        except subprocess.TimeoutExpired:
            self.fail_with_log("Quit Varnelo did not end the program within two seconds")
        self.assertEqual(status, 0, desk.log_text("varnelo"))
        self.assertLess(time.monotonic() - started, 2.0)
        desk.wait_for_items(lambda found_items: item not in found_items, timeout=5)

    def stop_and_start_again(self, bus_name: str, menu_path: str, item: str):
        """Stop empties the label and turns the entry into Start; Start brings
        the engine back, clicks and all."""
        desk = self.desk

        def entry(label):
            found = find_menu_items(desk.menu_layout(bus_name, menu_path), label)
            return found[0] if found else None

        self.assertTrue(desk.click_menu_item(bus_name, menu_path, entry("Stop")["id"]))
        wait_until(lambda: entry("Start"), 5, "the Start entry")
        wait_until(lambda: desk.item_properties(item)["ToolTip"][3] == "", 5, "an empty title once stopped")
        self.assertEqual(desk.item_properties(item)["IconName"], "varnelo-symbolic")
        recording = desk.start_recording()
        desk.type_keys(10, rate=8)
        stopped_until = recording.position()
        self.assertTrue(desk.click_menu_item(bus_name, menu_path, entry("Start")["id"]))
        wait_until(lambda: entry("Stop"), 5, "the Stop entry")
        time.sleep(0.5)
        restarted_at = recording.position()
        desk.type_keys(10, rate=8)
        time.sleep(0.5)
        samples = desk.stop_recording()
        found = audio.clicks(samples)
        self.assertEqual([c.time for c in found if c.time < stopped_until], [], "clicks while stopped")
        self.assertGreaterEqual(len([c for c in found if c.time >= restarted_at]), 7, "too few clicks after Start")

    def take_menu_pictures(self):
        """The panel with the menu open, and with its Sound submenu open, for
        a person to look at (and the README to show)."""
        desk = self.desk
        desk.wait_for_tray_icon()
        desk.open_tray_menu()
        time.sleep(0.5)
        shot = desk.screenshot(os.path.join(script.artifacts_dir(), "app-menu.png"))
        self.assertGreater(image_standard_deviation(shot), 0.05)
        desk.press_keys("Down", "Down", "Right")  # Stop, Sound, into it
        time.sleep(0.5)
        shot = desk.screenshot(os.path.join(script.artifacts_dir(), "app-menu-sound.png"))
        self.assertGreater(image_standard_deviation(shot), 0.05)
        # The same, cut to the panel's corner and the open menus, for the README.
        desk.screenshot(os.path.join(script.artifacts_dir(), "app-menu-sound-cropped.png"), crop=(0, 0, 312, 222))
        desk.press_keys("Left", "Down", "Right")  # back out, Clicks, into it
        time.sleep(0.5)
        shot = desk.screenshot(os.path.join(script.artifacts_dir(), "app-menu-clicks.png"))
        self.assertGreater(image_standard_deviation(shot), 0.05)
        desk.press_keys("Escape", "Escape")
        time.sleep(0.3)


def ink_columns(box, background) -> list[int]:
    """Per column of a picture of the icon, how many pixels up from its lowest
    inked row are inked: the bars' heights (0 for a gap)."""
    inked = [[max(abs(a - b) for a, b in zip(p, background)) > 60 for p in row] for row in box]
    bottom = max((y for y, row in enumerate(inked) if any(row)), default=-1)
    heights = []
    for x in range(len(box[0])):
        h = 0
        y = bottom
        while y >= 0 and inked[y][x]:
            h += 1
            y -= 1
        heights.append(h)
    return heights


def bar_runs(heights: list[int]) -> list[int]:
    """The tallest height in each run of inked columns."""
    runs, current = [], 0
    for h in heights + [0]:
        if h:
            current = max(current, h)
        elif current:
            runs.append(current)
            current = 0
    return runs


class TheTitleIsDrawnIntoTheIconOnXfcesPanel(unittest.TestCase):
    """xfce4-panel draws no labels: the visualizer's bars are the icon while
    one types, and the named icon comes back at rest; on a light and on a
    dark panel."""

    def watch_the_icon_while_typing(self, theme: str, picture: str):
        with HeadlessDesktop(theme=theme) as desk:
            app = desk.launch([os.path.join(PREFIX, "bin/varnelo")], log_name="varnelo")
            items = desk.wait_for_items(lambda found: len(found) == 1, timeout=20)
            bus_name, _ = split_item(items[0])
            menu_path = desk.item_properties(items[0])["Menu"]
            wait_until(lambda: "Stop" in menu_labels(desk.menu_layout(bus_name, menu_path)), 10,
                       "the engine to start")
            time.sleep(1.0)
            x, _ = desk.wait_for_tray_icon()
            box = (x - 14, 2, 28, PANEL_SIZE - 4)
            background = desk.pixels(0, PANEL_SIZE // 2, 1, 1)[0][0]
            at_rest = desk.pixels(*box)

            typing = desk.type_keys(48, rate=8, wait=False)
            started, frames, shot = time.monotonic(), [], False
            while typing.poll() is None:
                frames.append(desk.pixels(*box))
                if not shot and time.monotonic() - started > 3.0:
                    # Well into the typing, for a person to look at.
                    desk.screenshot(os.path.join(script.artifacts_dir(), picture), crop=(0, 0, 96, PANEL_SIZE))
                    shot = True
                time.sleep(0.15)

            bars = [bar_runs(ink_columns(frame, background)) for frame in frames]
            barred = [b for frame, b in zip(frames, bars) if frame != at_rest and len(b) >= 2]
            self.assertGreater(len(barred), len(frames) // 2, f"bars seen: {bars}")
            tallest = [max(b) for b in barred]
            self.assertGreater(max(tallest), tallest[0], f"the bars did not rise: {tallest}")
            # Drawn in the panel's foreground: the bars stand out from it.
            inked = [p for frame in frames for row in frame for p in row
                     if max(abs(a - b) for a, b in zip(p, background)) > 60]
            self.assertTrue(inked, "no ink in the icon")

            wait_until(lambda: desk.pixels(*box) == at_rest, 15, "the named icon to come back at rest")
            app.terminate()
            app.wait(timeout=5)

    def test_on_a_light_panel(self):
        self.watch_the_icon_while_typing("Adwaita", "xfce-title-icon-light.png")

    def test_on_a_dark_panel(self):
        self.watch_the_icon_while_typing("Adwaita:dark", "xfce-title-icon-dark.png")


if __name__ == "__main__":
    script.main()
