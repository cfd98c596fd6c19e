#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The end-to-end harness's own test: the desktop comes up and goes away
cleanly, a real tray item is seen, driven and screenshotted through the real
panel, and sound played into the null sink comes back out of the recorder and
is measured right by the analysis.

Usage: harness_test.py [--fixture PATH] [--artifacts DIR] [unittest options]
"""

from __future__ import annotations

import array
import math
import os
import random
import subprocess
import sys
import time
import unittest
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import audio, gvariant, script  # noqa: E402
from harness.desktop import (HeadlessDesktop, find_menu_items, image_standard_deviation,  # noqa: E402
                             menu_labels, split_item, WATCHER_NAME)

OPTIONS = script.options("--fixture", "--render", "--tray-demo",
                         artifacts=os.path.join(os.getcwd(), "e2e-artifacts"))
RATE = audio.SAMPLE_RATE


# ---------------------------------------------------------------- test sounds

def silence(seconds: float) -> array.array:
    return array.array("f", [0.0]) * int(seconds * RATE)


def add_click(mono: array.array, at: float, amplitude: float = 0.5):
    """A key-click-like burst: white noise dying away with a 4 ms time constant."""
    noise = random.Random(int(at * 1000))
    start = int(at * RATE)
    for k in range(int(0.03 * RATE)):
        mono[start + k] += amplitude * noise.uniform(-1.0, 1.0) * math.exp(-k / (0.004 * RATE))


def add_note(mono: array.array, at: float, frequency: float, amplitude: float = 0.2, decay: float = 1.0,
             length: float | None = None):
    """A sine with a 10 ms attack and an exponential decay (a reverberant note); with length,
    a steady tone that long with 10 ms fades instead."""
    start = int(at * RATE)
    frames = int((length if length is not None else 6 * decay) * RATE)
    for k in range(min(len(mono) - start, frames)):
        if length is not None:
            gain = min(1.0, k / (0.01 * RATE), (frames - k) / (0.01 * RATE))
        else:
            gain = min(1.0, k / (0.01 * RATE)) * math.exp(-k / (decay * RATE))
        mono[start + k] += amplitude * gain * math.sin(2 * math.pi * frequency * k / RATE)


def stereo(mono: array.array) -> array.array:
    both = array.array("f", [0.0]) * (2 * len(mono))
    both[0::2] = mono
    both[1::2] = mono
    return both


def write_wav(path: str, mono: array.array):
    frames = array.array("h", (max(-32767, min(32767, int(x * 32767))) for x in mono))
    with wave.open(path, "wb") as f:
        f.setnchannels(2)
        f.setsampwidth(2)
        f.setframerate(RATE)
        both = array.array("h", [0]) * (2 * len(frames))
        both[0::2] = frames
        both[1::2] = frames
        if sys.byteorder != "little":
            both.byteswap()
        f.writeframes(both.tobytes())


# ---------------------------------------------------------------- analysis alone

class GVariantTextIsRead(unittest.TestCase):
    def test_replies_as_gdbus_prints_them(self):
        cases = [
            ("(uint32 7, (0, {'children-display': <'submenu'>}, [<(1, {'label': <'Quit'>, "
             "'shortcut': <[['Control', 'q']]>, 'toggle-state': <int32 -1>}, @av [])>]))",
             (7, (0, {"children-display": "submenu"},
                  [(1, {"label": "Quit", "shortcut": [["Control", "q"]], "toggle-state": -1}, [])]))),
            ("(<@as []>,)", ([],)),
            ("(<['org.kde.StatusNotifierItem-9-1/StatusNotifierItem']>,)",
             (["org.kde.StatusNotifierItem-9-1/StatusNotifierItem"],)),
            ("(objectpath '/MenuBar', true, false, 1.5, -3, byte 0x1f)", ("/MenuBar", True, False, 1.5, -3, 31)),
            (r"""('it\'s "quoted"\n', "x'y")""", ("it's \"quoted\"\n", "x'y")),
            ("('▁▃▅▇',)", ("▁▃▅▇",)),
            ("()", ()),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(gvariant.parse(text), expected)

    def test_broken_text_is_an_error_not_a_guess(self):
        for text in ("(1, 2", "('open", "(1 2)", "{'a' 1}", "(1) trailing"):
            with self.subTest(text=text):
                with self.assertRaises(gvariant.GVariantSyntaxError):
                    gvariant.parse(text)


class RecordingsAreMeasured(unittest.TestCase):
    def test_clicks_are_counted_at_their_times_also_over_music(self):
        mono = silence(5.0)
        times = [0.3 + 0.15 * i for i in range(25)]
        for t in times:
            add_click(mono, t)
        add_note(mono, 0.5, 440.0)  # music under the clicks, starting between two of them
        add_note(mono, 2.0, 330.0, amplitude=0.3, decay=1.5)
        found = audio.clicks(stereo(mono))
        self.assertEqual(len(found), len(times))
        for click, t in zip(found, times):
            self.assertAlmostEqual(click.time, t, delta=0.004)

    def test_a_note_or_a_steady_tone_is_not_a_click(self):
        mono = silence(3.0)
        add_note(mono, 0.5, 523.0, amplitude=0.5)
        add_note(mono, 1.5, 220.0, amplitude=0.5, length=1.0)
        self.assertEqual(audio.clicks(stereo(mono)), [])

    def test_music_has_tonal_energy_and_clicks_alone_have_none(self):
        clicks_only = silence(3.0)
        for i in range(16):
            add_click(clicks_only, 0.2 + 0.15 * i)
        with_music = array.array("f", clicks_only)
        add_note(with_music, 0.3, 440.0, amplitude=0.1, decay=2.0)
        self.assertLess(audio.tonal_energy(stereo(clicks_only)), 1e-3)
        self.assertGreater(audio.tonal_energy(stereo(with_music)), 2e-2)
        self.assertEqual(audio.tonal_energy(stereo(silence(1.0))), 0.0)
        self.assertTrue(audio.is_silent(silence(1.0)))
        self.assertFalse(audio.is_silent(clicks_only))

    def test_new_notes_are_found_even_under_ringing_ones_and_a_fading_one_starts_none(self):
        mono = silence(8.0)
        for i in range(45):
            add_click(mono, 0.25 + 0.15 * i)
        note_times = [0.5, 1.0, 1.6, 2.2]
        for t, f in zip(note_times, [262.0, 392.0, 330.0, 523.0]):
            add_note(mono, t, f, amplitude=0.15, decay=1.2)
        samples = stereo(mono)
        onsets = audio.note_onsets(samples)
        self.assertEqual(len(onsets), len(note_times), onsets)
        for onset, t in zip(onsets, note_times):
            self.assertAlmostEqual(onset, t, delta=0.1)
        # After the last note only its tail and the clicks go on.
        self.assertEqual(audio.notes_started_after(samples, 2.5), [])
        add_note(mono, 6.0, 440.0, amplitude=0.1)
        later = audio.notes_started_after(stereo(mono), 2.5)
        self.assertEqual(len(later), 1)
        self.assertAlmostEqual(later[0], 6.0, delta=0.1)

    def test_a_diffuse_reverb_tail_under_clicks_starts_no_notes(self):
        # A reverb's tail is many slightly detuned partials with random
        # phases: its level wobbles as it fades, which must not read as notes.
        for seed in range(3):
            with self.subTest(seed=seed):
                chance = random.Random(seed)
                mono = silence(5.0)
                for i in range(31):
                    add_click(mono, 0.25 + 0.15 * i)
                partials = [(f * (1 + chance.uniform(-0.01, 0.01)), chance.uniform(0, 2 * math.pi))
                            for f in (262.0, 330.0, 392.0, 523.0) for _ in range(6)]
                start = int(0.5 * RATE)
                for k in range(len(mono) - start):
                    gain = 0.03 * math.exp(-k / (1.5 * RATE)) * min(1.0, k / (0.02 * RATE))
                    mono[start + k] += gain * sum(math.sin(2 * math.pi * f * k / RATE + p) for f, p in partials)
                self.assertEqual(audio.notes_started_after(stereo(mono), 0.8), [])


class VarnelosOwnSoundIsMeasured(unittest.TestCase):
    """The analysis on the engine's real output, rendered offline: its clicks, its
    music through the delay and the reverb, and its "no music"."""

    KEYS_PER_SECOND = 8
    SECONDS = 5

    def render(self, *options: str) -> array.array:
        if not OPTIONS.render:
            self.skipTest("no --render given")
        path = os.path.join(script.artifacts_dir(), "render.wav")
        subprocess.run([OPTIONS.render, "--seconds", str(self.SECONDS), "--keys-per-second",
                        str(self.KEYS_PER_SECOND), "--out", path] + list(options),
                       check=True, capture_output=True, timeout=120)
        return audio.read_sound_file(path)

    def test_every_click_model_is_counted_over_every_kind_of_music(self):
        keys = self.KEYS_PER_SECOND * self.SECONDS
        cases = [("0", "0"), ("0", "1"), ("0", "2"), ("0", "3"), ("1", "0"), ("2", "0"), ("3", "0"), ("4", "0")]
        for sound, click in cases:
            with self.subTest(sound=sound, click=click):
                samples = self.render("--sound-preset", sound, "--click-preset", click)
                self.assertEqual(len(audio.clicks(samples)), keys)

    def test_music_has_notes_and_tonal_energy_and_no_music_has_neither(self):
        music = self.render("--sound-preset", "0")
        found = audio.clicks(music)
        self.assertGreater(audio.tonal_energy(music, click_list=found), 1e-3)
        self.assertGreaterEqual(len(audio.note_onsets(music, click_list=found)), 3)

        silent_music = self.render("--sound-preset", "4")
        found = audio.clicks(silent_music)
        self.assertLess(audio.tonal_energy(silent_music, click_list=found), 1e-4)
        self.assertEqual(audio.note_onsets(silent_music, click_list=found), [])

    def test_a_level_switched_back_and_forth_under_music_is_measured_closely(self):
        music = self.render("--sound-preset", "2", "--no-clicks", "--seconds", "20")
        for quiet, starved in ((0.25, False), (0.5, False), (0.25, True)):
            # The quiet level and back every 0.7 s, each switch heard a little
            # after it was asked for, as in a live recording.
            chance = random.Random(7)
            marks, quieter, cuts = [], [], []
            level, t = 1.0, 3.0
            while t < 19.0:
                marks.append(t)
                quieter.append(level == 1.0)
                level = quiet if level == 1.0 else 1.0
                cuts.append((int((t + chance.uniform(0.02, 0.3)) * audio.SAMPLE_RATE) * 2, level))
                t += 0.7
            switched = array.array("f", music)
            for (start, gain), (end, _) in zip(cuts, cuts[1:] + [(len(music), 0)]):
                for i in range(start, min(end, len(music))):
                    switched[i] *= gain
            if starved:
                # A sound server short of time leaves gaps of silence, here
                # 1.5 to 4.5 ms every 30 ms or so.
                at = 0
                while at < len(switched):
                    gap = chance.choice((63, 126, 189)) * 2
                    switched[at:at + gap] = array.array("f", bytes(4 * len(switched[at:at + gap])))
                    at += gap + chance.randrange(600, 2600) * 2
            with self.subTest(quiet=quiet, starved=starved):
                self.assertAlmostEqual(audio.level_ratio_at_switches(switched, marks, quieter), quiet,
                                       delta=0.04 * quiet)

    def test_notes_alone_are_not_clicks(self):
        music = self.render("--sound-preset", "0", "--no-clicks")
        self.assertEqual(audio.clicks(music), [])
        self.assertGreaterEqual(len(audio.note_onsets(music)), 3)


# ---------------------------------------------------------------- the desktop

class DesktopComesAndGoes(unittest.TestCase):
    def test_everything_started_is_gone_after_exit_even_after_a_failure(self):
        with self.assertRaises(RuntimeError):
            with HeadlessDesktop(panel=True, audio=True) as desk:
                root = desk.root
                pids = desk._marked_pids()
                self.assertTrue(pids)
                desk.launch(["sleep", "600"])  # a straggler the test forgot
                raise RuntimeError("the test failed here")
        self.assertFalse(os.path.exists(root))
        alive = [pid for pid in pids if os.path.exists(f"/proc/{pid}")]
        self.assertEqual(alive, [], "processes of the desktop still running")
        self.assertEqual(HeadlessDesktop._marked_pids_for(root), [])

    def test_a_test_killed_outright_leaves_nothing_behind(self):
        # What a ctest time-out does: SIGKILL, so no finally block runs.
        owner = subprocess.Popen(
            [sys.executable, "-c",
             "import sys, time; sys.path.insert(0, sys.argv[1]);"
             "from harness.desktop import HeadlessDesktop;"
             "desk = HeadlessDesktop().__enter__(); print(desk.root, flush=True); time.sleep(600)",
             os.path.dirname(os.path.abspath(__file__))],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        root = owner.stdout.readline().strip()
        self.assertTrue(root and os.path.isdir(root))
        self.assertTrue(HeadlessDesktop._marked_pids_for(root))
        owner.kill()
        owner.wait()
        owner.stdout.close()
        deadline = time.monotonic() + 15
        while (os.path.exists(root) or HeadlessDesktop._marked_pids_for(root)) and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(HeadlessDesktop._marked_pids_for(root), [])
        self.assertFalse(os.path.exists(root))

    def test_the_private_desktop_does_not_use_the_callers_session(self):
        with HeadlessDesktop(panel=False, audio=False) as desk:
            env = desk.env()
            self.assertEqual(env["DISPLAY"], desk.display)
            self.assertTrue(env["DBUS_SESSION_BUS_ADDRESS"].startswith(f"unix:path={desk.root}/"))
            self.assertTrue(env["HOME"].startswith(desk.root))
            self.assertEqual(os.stat(env["XDG_RUNTIME_DIR"]).st_mode & 0o777, 0o700)
            self.assertNotIn("WAYLAND_DISPLAY", env)


class TheTrayWorksThroughThePanel(unittest.TestCase):
    """One desktop for all: the panel, a real tray item and the sound path."""

    @classmethod
    def setUpClass(cls):
        cls.desk = HeadlessDesktop()
        cls.desk.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.desk.__exit__(None, None, None)

    def test_the_panel_is_up_owns_the_watcher_and_is_drawn(self):
        desk = self.desk
        self.assertTrue(desk.name_has_owner(WATCHER_NAME))
        self.assertTrue(desk.windows("xfce4-panel"), "no panel window")
        shot = desk.screenshot(os.path.join(script.artifacts_dir(), "harness-panel.png"))
        self.assertGreater(image_standard_deviation(shot), 0.05, "the screenshot is one flat colour")

    def test_a_tray_item_is_registered_drawn_typed_at_and_quit(self):
        if not OPTIONS.fixture:
            self.skipTest("no --fixture given")
        desk = self.desk
        out_path = os.path.join(desk.root, "fixture.out")
        with open(out_path, "wb") as out:
            fixture = desk.launch([OPTIONS.fixture], stdout=out, log_name="fixture")
        items = desk.wait_for_items(lambda found: any(i.startswith("org.kde.StatusNotifierItem-") for i in found))
        self.assertEqual(len(items), 1)
        bus_name, _ = split_item(items[0])
        props = desk.item_properties(items[0])
        self.assertEqual(props["Id"], "varnelo-e2e-fixture")
        self.assertEqual(props["Title"], "keys 0")
        menu_path = props["Menu"]

        layout = desk.menu_layout(bus_name, menu_path)
        self.assertEqual(menu_labels(layout), ["Count keys", ("Sound", ["Sine", "No music"]), "---", "Quit fixture"])
        quit_entry = find_menu_items(layout, "Quit fixture")[0]
        self.assertEqual(quit_entry["properties"]["shortcut"], [["Control", "q"]])

        # Key presses through XTEST reach the real X11 key monitor.
        signals = desk.watch_signals(bus_name)
        typing = desk.type_keys(40, rate=20, wait=False)
        while typing.poll() is None:
            time.sleep(0.05)
        self.assertEqual(typing.returncode, 0)
        time.sleep(0.5)
        self.assertEqual(desk.item_properties(items[0])["Title"], "keys 40")
        labels = [args[0] for _, _, args in signals.signals("XAyatanaNewLabel")]
        self.assertEqual(labels[-1:], ["40"])
        self.assertGreaterEqual(len(labels), 20)

        # The icon is drawn in the panel and opens its menu when clicked.
        x, y = desk.wait_for_tray_icon()
        self.assertLess(y, 32)
        desk.open_tray_menu()
        desk.press_keys("Down", "Down", "Right")  # into the Sound submenu, for the picture
        time.sleep(0.5)
        shot = desk.screenshot(os.path.join(script.artifacts_dir(), "harness-tray-menu.png"))
        self.assertGreater(image_standard_deviation(shot), 0.05)
        desk.press_keys("Escape", "Escape")

        # Choosing an entry through dbusmenu is what the panel does on a click.
        no_music = find_menu_items(layout, "No music")[0]
        desk.click_menu_item(bus_name, menu_path, no_music["id"])
        after = desk.menu_layout(bus_name, menu_path)
        self.assertEqual(find_menu_items(after, "No music")[0]["properties"]["toggle-state"], 1)
        self.assertEqual(find_menu_items(after, "Sine")[0]["properties"]["toggle-state"], 0)

        started = time.monotonic()
        desk.click_menu_item(bus_name, menu_path, quit_entry["id"])
        self.assertEqual(fixture.wait(timeout=2), 0)
        self.assertLess(time.monotonic() - started, 2.0)
        desk.wait_for_items(lambda found: items[0] not in found, timeout=5)
        with open(out_path) as f:
            self.assertEqual(f.read().split("\n")[1:3], ["activated No music", "activated Quit fixture"])

    def test_the_real_tray_layer_is_read_drawn_and_quit_through_the_panel(self):
        if not OPTIONS.tray_demo or not os.path.exists(OPTIONS.tray_demo):
            self.skipTest("no tray demo built")
        desk = self.desk
        out_path = os.path.join(desk.root, "tray-demo.out")
        with open(out_path, "wb") as out:
            demo = desk.launch([OPTIONS.tray_demo, "Varnelo"], stdout=out, log_name="tray-demo")
        items = desk.wait_for_items(lambda found: len(found) == 1)
        bus_name, _ = split_item(items[0])
        props = desk.item_properties(items[0])
        self.assertEqual((props["Title"], props["Status"]), ("Varnelo", "Active"))
        menu_path = props["Menu"]
        layout = desk.menu_layout(bus_name, menu_path)
        self.assertEqual(menu_labels(layout), ["Key clicks", "Some_profiles", "---",
                                               ("Sound", ["Soft", "Bright", ("More", ["Deep"])]), "Quit"])
        self.assertEqual(find_menu_items(layout, "Some_profiles")[0]["properties"]["toggle-state"], -1)

        desk.wait_for_tray_icon()
        desk.open_tray_menu()
        desk.press_keys("Down", "Down", "Down", "Right")  # the Sound submenu
        time.sleep(0.5)
        shot = desk.screenshot(os.path.join(script.artifacts_dir(), "harness-real-tray-menu.png"))
        self.assertGreater(image_standard_deviation(shot), 0.05)
        desk.press_keys("Escape", "Escape")

        key_clicks = find_menu_items(layout, "Key clicks")[0]
        self.assertTrue(desk.click_menu_item(bus_name, menu_path, key_clicks["id"]))
        after = desk.menu_layout(bus_name, menu_path)
        # Off is shown as no mark at all: the tray layer drops the check mark.
        self.assertNotEqual(find_menu_items(after, "Key clicks")[0]["properties"].get("toggle-state", 0), 1)

        # The item ends inside the click, before dbusmenu answers it.
        desk.click_menu_item(bus_name, menu_path, find_menu_items(layout, "Quit")[0]["id"])
        self.assertEqual(demo.wait(timeout=2), 0)
        desk.wait_for_items(lambda found: not found, timeout=5)
        with open(out_path) as f:
            self.assertIn("chosen: Quit", f.read())

    def test_sound_played_into_the_null_sink_is_recorded_and_measured(self):
        desk = self.desk
        # 12 clicks, a one-second 440 Hz tone, 14 more clicks.
        mono = silence(6.5)
        first = [0.5 + 0.15 * i for i in range(12)]
        second = [4.0 + 0.15 * i for i in range(14)]
        for t in first + second:
            add_click(mono, t, amplitude=0.4)
        add_note(mono, 2.5, 440.0, amplitude=0.3, length=1.0)
        sound = os.path.join(desk.root, "test-sound.wav")
        write_wav(sound, mono)

        recording = desk.start_recording()
        played_at = recording.position()
        desk.play_file(sound)
        time.sleep(0.5)
        samples = desk.stop_recording()
        saved = audio.write_sound_file(samples, os.path.join(script.artifacts_dir(), "harness-recording.wav"))
        self.assertEqual(len(audio.read_sound_file(saved)), len(samples))

        self.assertTrue(audio.is_silent(audio.segment(audio.to_mono(samples), 0.0, played_at)))
        found = audio.clicks(samples)
        self.assertEqual(len(found), len(first) + len(second), [round(c.time, 3) for c in found])
        # The way through the sound server: the file starts a little after the
        # position noted before paplay ran, and the recording's clock is true.
        offset = found[0].time - first[0]
        print(f"sound path latency {offset - played_at:.3f} s", file=sys.stderr)
        self.assertGreaterEqual(offset, played_at - 0.05)
        self.assertLess(offset - played_at, 1.0)
        for click, t in zip(found, first + second):
            self.assertAlmostEqual(click.time - offset, t, delta=0.01)

        tone = audio.tonal_energy(samples, start=offset + 2.6, end=offset + 3.4, click_list=found)
        self.assertAlmostEqual(tone, 0.3 / math.sqrt(2), delta=0.03)
        clicks_only = audio.tonal_energy(samples, start=offset + 0.5, end=offset + 2.3, click_list=found)
        self.assertLess(clicks_only, 1e-3)
        middle = audio.segment(audio.to_mono(samples), offset + 2.8, offset + 3.2)
        self.assertGreater(audio.goertzel_power(middle, 440.0), 100 * audio.goertzel_power(middle, 660.0))

        onsets = audio.note_onsets(samples, click_list=found)
        self.assertEqual(len(onsets), 1, onsets)
        self.assertAlmostEqual(onsets[0] - offset, 2.5, delta=0.05)
        self.assertEqual(audio.notes_started_after(samples, offset + 3.0, click_list=found), [])


if __name__ == "__main__":
    script.main()
