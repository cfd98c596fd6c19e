#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Varnelo remembers what its user chose: sound, clicks, the two volumes,
Stop and Start at Login are picked through the tray menu, the program quits
and starts again in the same session, and the menu shows the same check
marks. The music volume is heard in a recording along the way.

Usage: remembered_choices_test.py --varnelo BUILD/varnelo [--artifacts DIR] [unittest options]
"""

from __future__ import annotations

import json
import os
import signal
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import audio, script  # noqa: E402
from harness.desktop import (HeadlessDesktop, checked_labels, find_menu_items, plain_label,  # noqa: E402
                             split_item, wait_until)

OPTIONS = script.options("--varnelo")

# The music volume goes to 25 % and back this often while the music plays;
# each switch is heard by comparing the moments just before and after it, so
# which notes the composer happened to draw hardly matters.
SWITCH_EVERY = 0.7
SWITCHES = 34


def submenu(layout, title):
    """The entries of the submenu titled `title`."""
    for item in find_menu_items(layout, title):
        if item["children"]:
            return item
    raise AssertionError(f"no submenu {title!r}")


class TheChoicesOfOneRunAreThereInTheNext(unittest.TestCase):

    def setUp(self):
        if not OPTIONS.varnelo:
            self.skipTest("no --varnelo given")
        self.desk = script.desktop_for(self, HeadlessDesktop())

    def launch(self):
        desk = self.desk
        app = desk.launch([OPTIONS.varnelo], log_name="varnelo")
        items = desk.wait_for_items(lambda found: len(found) == 1, timeout=20)
        bus_name, _ = split_item(items[0])
        menu_path = desk.item_properties(items[0])["Menu"]
        return app, items[0], bus_name, menu_path

    def click(self, bus_name, menu_path, label, within=None):
        layout = self.desk.menu_layout(bus_name, menu_path)
        scope = submenu(layout, within) if within else layout
        entries = find_menu_items(scope, label)
        self.assertTrue(entries, f"no entry {label!r}")
        self.assertTrue(self.desk.click_menu_item(bus_name, menu_path, entries[0]["id"]))

    def quit(self, app, bus_name, menu_path):
        # The answer may never come: the program can be gone before it replies.
        entry = find_menu_items(self.desk.menu_layout(bus_name, menu_path), "Quit Varnelo")[0]
        self.desk.click_menu_item(bus_name, menu_path, entry["id"])
        self.assertEqual(app.wait(timeout=5), 0, self.desk.log_text("varnelo"))

    def test_presets_volumes_stop_and_start_at_login_survive_a_restart(self):
        desk = self.desk
        config = desk.env()["XDG_CONFIG_HOME"]
        app, item, bus_name, menu_path = self.launch()
        wait_until(lambda: find_menu_items(desk.menu_layout(bus_name, menu_path), "Stop"), 10,
                   "the engine to start on launch")
        first = desk.menu_layout(bus_name, menu_path)
        self.assertEqual(checked_labels(first), ["Triangle", "Key clicks", "Soft Thock", "100%", "100%"])
        self.assertEqual([plain_label(i["properties"]["label"]) for i in submenu(first, "Music Volume")["children"]],
                         ["200%", "150%", "100%", "75%", "50%", "25%"])

        # Music alone (clicks off), at 100 % and 25 % by turns.
        self.click(bus_name, menu_path, "Soft Pad")
        self.click(bus_name, menu_path, "Key clicks")
        volumes = submenu(desk.menu_layout(bus_name, menu_path), "Music Volume")
        entry_id = {plain_label(i["properties"]["label"]): i["id"] for i in volumes["children"]}
        recording = desk.start_recording()
        typist = desk.type_keys(int(8 * (SWITCH_EVERY * SWITCHES + 8)), rate=8, wait=False)
        time.sleep(4.0)  # the energy and the reverb fill up
        marks, answered, quieter = [], [], []
        for n in range(SWITCHES):
            marks.append(recording.position())
            quieter.append(n % 2 == 0)
            self.assertTrue(desk.click_menu_item(bus_name, menu_path, entry_id["25%" if n % 2 == 0 else "100%"]))
            answered.append(recording.position())
            time.sleep(max(0.0, marks[-1] + SWITCH_EVERY - recording.position()))
        time.sleep(1.0)
        samples = desk.stop_recording()
        typist.wait(timeout=30)
        audio.write_sound_file(samples, os.path.join(script.artifacts_dir(), "music-volume.wav"))

        loud = audio.rms(audio.segment(audio.to_mono(samples), 2.5, marks[0]))
        ratio = audio.level_ratio_at_switches(samples, marks, quieter, answered=answered)
        slowest = max(a - m for a, m in zip(answered, marks))
        print(f"music RMS {loud:.5f} before the switches; at 25 % it is {ratio:.3f} of 100 % "
              f"(the slowest switch took {slowest:.3f} s to be answered)", file=sys.stderr)
        self.assertGreater(loud, 1e-3, "no music to compare")
        self.assertAlmostEqual(ratio, 0.25, delta=0.025)

        # The rest of the choices, then Stop, then quit.
        self.click(bus_name, menu_path, "25%", within="Music Volume")
        self.click(bus_name, menu_path, "Typewriter")  # turns the clicks back on
        self.click(bus_name, menu_path, "150%", within="Click Volume")
        self.click(bus_name, menu_path, "Start at Login")
        self.click(bus_name, menu_path, "Stop")
        wait_until(lambda: find_menu_items(desk.menu_layout(bus_name, menu_path), "Start"), 5, "the Start entry")
        chosen = ["Soft Pad", "Key clicks", "Typewriter", "25%", "150%", "Start at Login"]
        wait_until(lambda: checked_labels(desk.menu_layout(bus_name, menu_path)) == chosen, 5,
                   f"the check marks {chosen}")
        self.quit(app, bus_name, menu_path)
        desk.wait_for_items(lambda found: item not in found, timeout=5)

        # What is on the disk: a private file of strings, and the autostart entry.
        path = os.path.join(config, "varnelo", "settings.json")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode), 0o700)
        with open(path) as f:
            saved = json.load(f)
        self.assertEqual(saved, {"soundPreset": "2", "clickPreset": "3", "clicksOn": "true",
                                 "musicVolume": "25", "clickVolume": "150", "stoppedByUser": "true"})
        entry = os.path.join(config, "autostart", "varnelo.desktop")
        self.assertTrue(os.path.isfile(entry))
        checked = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

        # Started again: the same marks, and still stopped, as the user left it.
        app, item, bus_name, menu_path = self.launch()
        wait_until(lambda: checked_labels(desk.menu_layout(bus_name, menu_path)) == chosen, 10,
                   f"the check marks {chosen} after the restart")
        again = desk.menu_layout(bus_name, menu_path)
        self.assertTrue(find_menu_items(again, "Start"), "the engine started although the user had stopped it")
        self.assertFalse(find_menu_items(again, "Stop"))
        self.assertIn("setSoundPreset called with: 2", desk.log_text("varnelo"))
        self.assertIn("setMusicVolume called with: 0.25", desk.log_text("varnelo"))
        self.assertIn("setClickVolume called with: 1.5", desk.log_text("varnelo"))

        # Start at Login off again removes the entry; Start remembers the engine runs.
        self.click(bus_name, menu_path, "Start at Login")
        wait_until(lambda: not os.path.exists(entry), 5, "the autostart entry to go")
        self.click(bus_name, menu_path, "Start")
        wait_until(lambda: find_menu_items(desk.menu_layout(bus_name, menu_path), "Stop"), 5, "the Stop entry")
        # Ended the way a session ends it: the last choice is saved all the same.
        app.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait(timeout=5), 0, desk.log_text("varnelo"))
        with open(path) as f:
            saved = json.load(f)
        self.assertEqual(saved["stoppedByUser"], "false")


if __name__ == "__main__":
    script.main()
