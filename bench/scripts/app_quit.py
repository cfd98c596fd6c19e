#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""How long Varnelo takes to quit, in the harness's ordinary headless desktop
(Xvfb, xfce4-panel as the tray host, a PulseAudio null sink).

Each run starts the program afresh, waits until its item is registered and
its engine runs, types ten keys at ten a second (so that clicks and music
are sounding, as when a person quits), and then ends it:

  app.quit_ms           from choosing "Quit Varnelo" in the menu (the dbusmenu
                        Event "clicked" that a panel sends) to the process gone
  app.quit_sigterm_ms   from SIGTERM to the process gone

each the median of the runs. The end is seen on a pidfd the moment it
happens. app.quit_ms includes sending the event with gdbus; what a bare
gdbus call to the program takes, each run's figures and how long the item
took to leave the watcher's list go to stderr.

Usage: app_quit.py VARNELO [--runs 5]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))

from harness.desktop import HeadlessDesktop  # noqa: E402
from harness.tray_app import TrayApp  # noqa: E402

RATE = 10.0


def started(desk: HeadlessDesktop, varnelo: str) -> TrayApp:
    app = TrayApp(desk, varnelo).wait_until_up()
    desk.type_keys(10, rate=RATE)
    return app


def bare_call_ms(desk: HeadlessDesktop, app: TrayApp) -> float:
    """A gdbus call the program's connection answers at once (Peer.Ping)."""
    began = time.monotonic()
    desk.gdbus_call(app.bus_name, "/StatusNotifierItem", "org.freedesktop.DBus.Peer.Ping")
    return (time.monotonic() - began) * 1000.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("varnelo")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    from_menu, from_sigterm, unregistered, calls = [], [], [], []
    with HeadlessDesktop() as desk:
        for _ in range(args.runs):
            app = started(desk, args.varnelo)
            calls.append(bare_call_ms(desk, app))
            timings = app.quit_from_menu()
            if app.process.returncode != 0:
                raise SystemExit(f"Quit Varnelo ended it with status {app.process.returncode}:\n{app.log()}")
            from_menu.append(timings["exited_ms"])
            unregistered.append(timings["unregistered_ms"])

            app = started(desk, args.varnelo)
            from_sigterm.append(app.terminate())
            if app.process.returncode != 0:
                raise SystemExit(f"SIGTERM ended it with status {app.process.returncode}:\n{app.log()}")

    def listed(values):
        return ", ".join(f"{v:.1f}" for v in values)
    print(f"  from the menu: {listed(from_menu)} ms (off the watcher's list {listed(unregistered)} ms); "
          f"from SIGTERM: {listed(from_sigterm)} ms; a bare gdbus call {statistics.median(calls):.1f} ms",
          file=sys.stderr)
    print(f"app.quit_ms {statistics.median(from_menu):.1f}")
    print(f"app.quit_sigterm_ms {statistics.median(from_sigterm):.1f}")


if __name__ == "__main__":
    main()
