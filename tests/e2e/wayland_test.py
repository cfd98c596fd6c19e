#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Varnelo on a Wayland desktop: installed into a fresh prefix and started
in a headless sway session whose bar is waybar, with no X display and no
readable keyboard. Its item must show in waybar's tray (which cannot look up
icon names in an item's own folder, so it draws the item's pixmap), its menu
must answer, and, with no way to hear keys, it must offer keyboard access.

Then the same session with the key service: varnelo-keys runs beside it as
root (as systemd would run it, though not sandboxed), reading a FIFO the test
feeds kernel input records into, and serves the session's unprivileged
Varnelo, whose visualizer follows the presses; another user is refused.
There is no logind here: the tests' build of the service is told the seat's
user on its command line.

Usage: wayland_test.py --build DIR [--artifacts DIR] [unittest options]
"""

from __future__ import annotations

import os
import shutil
import struct
import subprocess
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
# The visualizer's bars, lowest to full; a blank bar is a space.
BAR_GLYPHS = {chr(c) for c in range(0x2582, 0x2589)}
# A user the session is not, for the client the service must refuse.
STRANGER_UID = 43210

# struct input_event on 64-bit Linux: the time (two longs), type, code, value.
EV_SYN, EV_KEY, SYN_REPORT, KEY_A, KEY_LEFTSHIFT = 0, 1, 0, 30, 42


def input_event(kind: int, code: int, value: int) -> bytes:
    return struct.pack("llHHi", 0, 0, kind, code, value)


def typed(presses: int) -> bytes:
    """`presses` letters, each with a Shift around it that must not count."""
    frame = (input_event(EV_KEY, KEY_LEFTSHIFT, 1) + input_event(EV_KEY, KEY_A, 1) +
             input_event(EV_SYN, SYN_REPORT, 0) + input_event(EV_KEY, KEY_A, 0) +
             input_event(EV_KEY, KEY_LEFTSHIFT, 0) + input_event(EV_SYN, SYN_REPORT, 0))
    return frame * presses


# A client of the key service as another user: prints what the service says.
_CLIENT = r"""
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
said = b""
while True:
    chunk = s.recv(512)
    if not chunk:
        break
    said += chunk
sys.stdout.write(said.decode(errors="replace"))
"""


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
        # No key service either, whatever this machine runs.
        app = session.launch([os.path.join(PREFIX, "bin/varnelo")], log_name="varnelo",
                             env={"VARNELO_KEYS_SOCKET": os.path.join(session.root, "no-keys.sock")})
        try:
            items = session.wait_for_items(lambda found: len(found) == 1, timeout=20)
        except Exception:
            self.fail_with_log("the item never registered with waybar's watcher")
        bus_name, _ = split_item(items[0])
        props = session.item_properties(items[0])
        self.assertEqual(props["IconName"], "varnelo-symbolic")
        sizes = sorted(width for width, height, _ in props["IconPixmap"])
        # waybar draws the largest pixmap, scaled to its icons' 24 pixels.
        self.assertGreaterEqual(max(sizes), 24, f"no pixmap for waybar's 24-pixel icons: {sizes}")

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


class TheKeyServiceServesVarneloInAWaylandSession(unittest.TestCase):

    def setUp(self):
        self.service_program = os.path.join(OPTIONS.build, "varnelo-keys-for-tests")
        if not os.access(self.service_program, os.X_OK):
            self.skipTest(f"{self.service_program} is not built")
        self.session = script.desktop_for(self, HeadlessWayland())
        root = self.session.root
        self.socket_path = os.path.join(root, "keys.sock")
        self.keyboard = os.path.join(root, "keyboard")
        os.mkfifo(self.keyboard, 0o600)
        # Read and write, so that opening waits for no reader; the service
        # opens its end only once it serves someone.
        self.feed = os.open(self.keyboard, os.O_RDWR | os.O_NONBLOCK)
        self.addCleanup(os.close, self.feed)

    def start_service(self, name: str) -> subprocess.Popen:
        if os.path.exists(self.socket_path):
            os.unlink(self.socket_path)  # what systemd's socket unit removes on stop
        service = self.session.launch_beside(
            [self.service_program, "--socket", self.socket_path, "--device", self.keyboard,
             "--seat-owner-uid", str(self.session.uid)], log_name=name)
        wait_until(lambda: service.poll() is not None or os.path.exists(self.socket_path), 10,
                   "the key service's socket")
        self.assertIsNone(service.poll(), self.session.log_text(name))
        return service

    def fail_with_logs(self, message: str):
        self.fail(f"{message}\n--- varnelo.log ---\n{self.session.log_text('varnelo')}"
                  f"\n--- varnelo-keys.log ---\n{self.session.log_text('varnelo-keys')}")

    def tooltip_text(self, item: str) -> str:
        """What the tooltip says under the program's name: the bars while one types."""
        return self.session.item_properties(item)["ToolTip"][3]

    def test_varnelo_counts_through_the_service_waits_for_it_and_the_service_refuses_a_stranger(self):
        session = self.session
        service = self.start_service("varnelo-keys")

        if os.geteuid() == 0:
            stranger = subprocess.run(
                ["setpriv", f"--reuid={STRANGER_UID}", f"--regid={STRANGER_UID}", "--clear-groups",
                 sys.executable, "-c", _CLIENT, self.socket_path],
                capture_output=True, text=True, timeout=20)
            self.assertEqual(stranger.stdout,
                             f"varnelo-keys: refused: uid {STRANGER_UID} is not the user of the "
                             "active session on seat0\n", stranger.stderr)

        # The session's Varnelo, with no input group and no sound server (SDL's
        # silent driver lets the engine run).
        app = session.launch([os.path.join(PREFIX, "bin/varnelo")], log_name="varnelo",
                             env={"VARNELO_KEYS_SOCKET": self.socket_path, "SDL_AUDIODRIVER": "dummy"})
        try:
            item = session.wait_for_items(lambda found: len(found) == 1, timeout=20)[0]
            bus_name, _ = split_item(item)
            menu_path = session.item_properties(item)["Menu"]
            wait_until(lambda: find_menu_items(session.menu_layout(bus_name, menu_path), "Stop"), 15,
                       "the engine to start")
            wait_until(lambda: "counting key presses through the key service" in session.log_text("varnelo"),
                       10, "Varnelo's word that the key service serves it")
        except Exception as error:
            self.fail_with_logs(f"Varnelo did not start counting through the key service: {error}")
        self.assertNotIn("Allow keyboard access…", str(session.menu_layout(bus_name, menu_path)))

        # The service goes away (an upgrade restarts it): Varnelo waits for
        # it and is served by the new one.
        service.terminate()
        service.wait(timeout=10)
        try:
            wait_until(lambda: "went away" in session.log_text("varnelo"), 10, "Varnelo noticing")
            self.start_service("varnelo-keys-again")
            wait_until(lambda: "the key service is back" in session.log_text("varnelo"), 15,
                       "Varnelo back with the new service")
        except Exception as error:
            self.fail_with_logs(f"Varnelo did not come back to the key service: {error}")
        self.assertIsNone(app.poll(), "varnelo exited")

        self.assertFalse(any(c in BAR_GLYPHS for c in self.tooltip_text(item)),
                         "bars before any key was pressed")
        os.write(self.feed, typed(12))
        try:
            wait_until(lambda: any(c in BAR_GLYPHS for c in self.tooltip_text(item)), 10,
                       "the visualizer to show the presses")
        except Exception as error:
            self.fail_with_logs(f"the presses did not reach the engine: {error}")

        self.assertIsNone(app.poll(), "varnelo exited")
        app.terminate()
        self.assertEqual(app.wait(timeout=5), 0, session.log_text("varnelo"))


if __name__ == "__main__":
    script.main()
