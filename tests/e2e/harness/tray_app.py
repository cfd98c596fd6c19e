# SPDX-License-Identifier: GPL-3.0-or-later
"""The installed program running in a desktop, found through its tray item.

    app = TrayApp(desk, os.path.join(prefix, "bin/varnelo"), env={"VARNELO_TRAY_TITLE": "icon"})
    app.wait_until_up()                 # its item on the bus (and with the watcher, if there is one), engine on
    app.properties()["XAyatanaLabel"]
    timings = app.quit_from_menu()      # {"exited_ms": ..., "unregistered_ms": ...}
    app.end()                           # SIGTERM if still running; safe to call twice

Works in any of the harness's desktops (xfce4-panel, GNOME Shell, Plasma),
also in one with no tray host, where the item is on the bus but nobody
lists it.
"""

from __future__ import annotations

import os
import select
import signal
import subprocess
import sys
import time
import unittest

from .desktop import (ITEM_INTERFACE, MENU_INTERFACE, WATCHER_NAME, DesktopError, HeadlessDesktop,
                      find_menu_items, wait_until)


def wait_for_exit(process: subprocess.Popen, timeout: float) -> float | None:
    """Blocks until process has ended (at most timeout seconds) and returns the
    monotonic time it ended at, or None if it is still running.

    The kernel says so on a pidfd the moment it happens; Popen.wait's own
    polling would add up to 50 ms to a figure.
    """
    if process.poll() is not None:
        return time.monotonic()
    fd = os.pidfd_open(process.pid)
    try:
        poller = select.poll()
        poller.register(fd, select.POLLIN)
        if not poller.poll(timeout * 1000):
            return None
        ended = time.monotonic()
    finally:
        os.close(fd)
    process.wait(timeout=5)
    return ended


class TrayApp:
    """One running program with a StatusNotifierItem, launched inside `desktop`."""

    def __init__(self, desktop: HeadlessDesktop, program: str, env: dict[str, str] | None = None,
                 log_name: str = "varnelo"):
        self.desktop = desktop
        self.log_name = log_name
        self.process = desktop.launch([program], env=env, log_name=log_name)
        self.bus_name = ""
        self.item = ""
        self.menu_path = ""
        self.quit_chosen_at = 0.0

    # ----------------------------------------------------------------- coming up

    def _own_item_name(self) -> str | None:
        if self.process.poll() is not None:
            raise DesktopError(f"{self.log_name} exited with status {self.process.returncode}:\n{self.log()}")
        prefix = f"org.kde.StatusNotifierItem-{self.process.pid}-"
        names = [n for n in self.desktop.bus_names() if n.startswith(prefix)]
        return sorted(names)[0] if names else None

    def wait_until_up(self, timeout: float = 30.0, registered: bool | None = None):
        """Waits until the item is on the bus, listed by the watcher (when
        `registered`, by default whenever a watcher runs) and its menu says
        the engine runs (it offers Stop). Returns self."""
        self.bus_name = wait_until(self._own_item_name, timeout, "the program's status item on the bus")
        self.item = f"{self.bus_name}/StatusNotifierItem"
        if registered is None:
            registered = self.desktop.name_has_owner(WATCHER_NAME)
        if registered:
            wait_until(lambda: any(i.split("/", 1)[0] == self.bus_name for i in self.desktop.registered_items()),
                       timeout, "the item in the watcher's list")
        self.menu_path = self.properties()["Menu"]
        wait_until(lambda: find_menu_items(self.menu_layout(), "Stop"), timeout, "the engine to start")
        return self

    # ----------------------------------------------------------------- reading it

    def properties(self) -> dict:
        return self.desktop.get_all_properties(self.bus_name, "/StatusNotifierItem", ITEM_INTERFACE)

    def menu_layout(self) -> dict:
        return self.desktop.menu_layout(self.bus_name, self.menu_path)

    def log(self) -> str:
        return self.desktop.log_text(self.log_name)

    def is_registered(self) -> bool:
        return any(i.split("/", 1)[0] == self.bus_name for i in self.desktop.registered_items())

    # ----------------------------------------------------------------- ending it

    def quit_from_menu(self, timeout: float = 10.0) -> dict[str, float]:
        """Chooses "Quit Varnelo" as a panel does (the dbusmenu Event "clicked")
        and waits for the program to end and for its item to leave the
        watcher's list. Returns milliseconds from the choice: exited_ms, and
        unregistered_ms when a watcher runs (the choice's own moment is
        quit_chosen_at, monotonic). Raises if it does not end within timeout
        seconds."""
        entry = find_menu_items(self.menu_layout(), "Quit Varnelo")
        if not entry:
            raise DesktopError("the menu has no Quit Varnelo entry")
        watched = self.desktop.name_has_owner(WATCHER_NAME)
        call = ["gdbus", "call", "--session", "--dest", self.bus_name, "--object-path", self.menu_path,
                "--method", f"{MENU_INTERFACE}.Event", "--timeout", str(int(timeout)), "--",
                str(entry[0]["id"]), "clicked", "<int32 0>", "uint32 0"]
        chosen = self.quit_chosen_at = time.monotonic()
        # The program may end inside the call and never answer it; the
        # call runs beside the wait, not before it.
        sender = subprocess.Popen(call, env=self.desktop.env(), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        try:
            ended = wait_for_exit(self.process, timeout)
        finally:
            try:
                sender.wait(timeout=timeout + 5)
            except subprocess.TimeoutExpired:
                sender.kill()
                sender.wait()
        if ended is None:
            raise DesktopError(f"Quit Varnelo did not end the program within {timeout:.0f} s:\n{self.log()}")
        timings = {"exited_ms": (ended - chosen) * 1000.0}
        if watched:
            wait_until(lambda: not self.is_registered(), timeout, "the item to leave the watcher's list",
                       interval=0.01)
            timings["unregistered_ms"] = (time.monotonic() - chosen) * 1000.0
        return timings

    def terminate(self, timeout: float = 10.0) -> float:
        """Sends SIGTERM and returns the milliseconds until the program has ended."""
        sent = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        ended = wait_for_exit(self.process, timeout)
        if ended is None:
            raise DesktopError(f"SIGTERM did not end the program within {timeout:.0f} s:\n{self.log()}")
        return (ended - sent) * 1000.0

    def end(self):
        """Ends the program if it still runs (SIGTERM, then SIGKILL). Safe to call twice."""
        if self.process.poll() is not None:
            return
        self.process.send_signal(signal.SIGTERM)
        if wait_for_exit(self.process, 10) is None:
            self.process.kill()
            self.process.wait(timeout=5)


class ShellTestCase(unittest.TestCase):
    """A test class with one desktop shell for all its tests and a fresh
    program for each: set `program` (the installed binary, usually in
    setUpModule) and make_desktop() (a HeadlessGnome or HeadlessPlasma)."""

    program = ""
    desk = None

    @classmethod
    def make_desktop(cls):
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        cls.desk = cls.make_desktop()
        cls.desk.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.desk.__exit__(None, None, None)

    def setUp(self):
        # The panel as it is without the item, for finding the item in it.
        self.desk.settle_panel()

    def start(self, env: dict[str, str] | None = None, registered: bool = True) -> TrayApp:
        """Starts the program, waits until its item is up (and registered with
        the watcher) and its engine runs; it is ended, and its item gone from
        the panel, when the test is over."""
        # A log of its own for each test: the desktop outlives them.
        app = TrayApp(self.desk, self.program, env=env, log_name=f"varnelo-{self._testMethodName}")
        self.addCleanup(self.desk.wait_for_item_gone)
        self.addCleanup(app.end)
        try:
            app.wait_until_up(registered=registered)
        except Exception as error:
            self.fail(f"the program did not come up: {error}\n--- its log ---\n{app.log()}")
        return app

    def fail_with_log(self, app: TrayApp, message: str):
        self.fail(f"{message}\n--- its log ---\n{app.log()}")

    # Generous: how long quitting takes is a benchmark's figure (app.quit_ms).
    QUIT_BOUND_MS = 5000

    def check_quit_from_menu(self, shell: str, panel: str):
        """Chooses Quit Varnelo in the item's menu and checks that the program
        ends cleanly and its item leaves the watcher and the `panel` (as the
        test's output names it) within QUIT_BOUND_MS."""
        desk = self.desk
        app = self.start()
        desk.wait_for_item_drawn()
        try:
            timings = app.quit_from_menu()
        except Exception as error:
            self.fail_with_log(app, str(error))
        desk.wait_for_item_gone()
        undrawn_ms = (time.monotonic() - app.quit_chosen_at) * 1000.0
        print(f"{shell}: from Quit Varnelo to the process gone {timings['exited_ms']:.0f} ms, to the item off "
              f"the watcher's list {timings['unregistered_ms']:.0f} ms, to the item gone from the {panel} "
              f"{undrawn_ms:.0f} ms", file=sys.stderr)
        self.assertEqual(app.process.returncode, 0, app.log())
        for what, ms in (("the process to end", timings["exited_ms"]),
                         ("the item to leave the watcher's list", timings["unregistered_ms"]),
                         (f"the item to leave the {panel}", undrawn_ms)):
            self.assertLess(ms, self.QUIT_BOUND_MS, f"{what} took {ms:.0f} ms after Quit Varnelo")
