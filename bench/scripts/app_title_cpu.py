#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The running application's CPU while typing 10 keys a second, with the
tray title drawn into the icon (VARNELO_TRAY_TITLE=icon) and with it as the
label (=label), one after the other in the same run, each in its own
headless desktop (xfce4-panel, a private PulseAudio). Also says how many
icons and labels the item sent a second.

Prints app.typing_cpu_percent.icon and app.typing_cpu_percent.label
(percent of one core over the typing window, after a short warm-up).

Usage: app_title_cpu.py VARNELO [--seconds 30]
"""

from __future__ import annotations

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))

from harness.desktop import HeadlessDesktop, menu_labels, split_item, wait_until  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
RATE = 10.0


def cpu_ticks(pid: int) -> int:
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])


def measure(varnelo: str, placement: str, seconds: float) -> float:
    with HeadlessDesktop() as desk:
        app = desk.launch([varnelo], env={"VARNELO_TRAY_TITLE": placement}, log_name="varnelo")
        item = desk.wait_for_items(lambda found: len(found) == 1, timeout=20)[0]
        bus_name, _ = split_item(item)
        menu_path = desk.item_properties(item)["Menu"]
        wait_until(lambda: "Stop" in menu_labels(desk.menu_layout(bus_name, menu_path)), 15,
                   "the engine to start")
        time.sleep(2.0)
        warm_up = 3.0
        keys = int((seconds + warm_up) * RATE)
        typing = desk.type_keys(keys, rate=RATE, wait=False)
        time.sleep(warm_up)
        signals = desk.watch_signals(bus_name)
        # What the panel's tray host and the bus pay for it, on stderr.
        hosts = [desk._panel.pid, desk._bus_pid]
        before, started = cpu_ticks(app.pid), time.monotonic()
        hosts_before = sum(cpu_ticks(pid) for pid in hosts)
        time.sleep(seconds)
        used, elapsed = cpu_ticks(app.pid) - before, time.monotonic() - started
        hosts_used = sum(cpu_ticks(pid) for pid in hosts) - hosts_before
        icons = len(signals.signals("NewIcon")) / elapsed
        labels = len(signals.signals("XAyatanaNewLabel")) / elapsed
        typing.wait(timeout=60)
        if app.poll() is not None:
            raise SystemExit(f"varnelo ended while measured:\n{desk.log_text('varnelo')}")
        print(f"  {placement}: {icons:.1f} icons/s, {labels:.1f} labels/s; xfce4-panel + dbus-daemon "
              f"{100.0 * hosts_used / TICKS / elapsed:.2f} %", file=sys.stderr)
        return 100.0 * used / TICKS / elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("varnelo")
    parser.add_argument("--seconds", type=float, default=30.0)
    args = parser.parse_args()
    icon = measure(args.varnelo, "icon", args.seconds)
    label = measure(args.varnelo, "label", args.seconds)
    print(f"app.typing_cpu_percent.icon {icon:.2f}")
    print(f"app.typing_cpu_percent.label {label:.2f}")


if __name__ == "__main__":
    main()
