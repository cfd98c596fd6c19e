#!/usr/bin/env python3
"""The running application at rest: started inside a headless desktop (a real
panel and sound server), its engine running and nobody typing. Prints its CPU
use over a window (percent of one core, from utime + stime) and its resident
memory at the end, and the CPU of each of its threads on stderr so a figure
that is too high says where it goes.

Usage: app_idle.py VARNELO [--seconds 30]
"""

from __future__ import annotations

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))

from harness.desktop import HeadlessDesktop, menu_labels, split_item, wait_until  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_ticks(stat_path: str) -> int:
    with open(stat_path) as f:
        text = f.read()
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def thread_ticks(pid: int) -> dict[str, int]:
    found: dict[str, int] = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f"{f.read().strip()}[{tid}]"
            found[name] = cpu_ticks(f"/proc/{pid}/task/{tid}/stat")
        except OSError:
            pass
    return found


def rss_mb(pid: int) -> float:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError("no VmRSS")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("varnelo")
    parser.add_argument("--seconds", type=float, default=30.0)
    args = parser.parse_args()

    with HeadlessDesktop() as desk:
        app = desk.launch([args.varnelo], log_name="varnelo")
        item = desk.wait_for_items(lambda found: len(found) == 1, timeout=20)[0]
        bus_name, _ = split_item(item)
        menu_path = desk.item_properties(item)["Menu"]
        # The engine is running once the menu offers to stop it.
        wait_until(lambda: "Stop" in menu_labels(desk.menu_layout(bus_name, menu_path)), 15, "the engine to start")
        time.sleep(3.0)  # start-up work done, the sound device open

        signals = desk.watch_signals(bus_name)
        stat = f"/proc/{app.pid}/stat"
        before, threads_before, started = cpu_ticks(stat), thread_ticks(app.pid), time.monotonic()
        time.sleep(args.seconds)
        after, threads_after, elapsed = cpu_ticks(stat), thread_ticks(app.pid), time.monotonic() - started
        memory = rss_mb(app.pid)
        if app.poll() is not None:
            raise SystemExit(f"varnelo ended while measured:\n{desk.log_text('varnelo')}")

        print(f"  item signals while at rest: {len(signals.signals())}", file=sys.stderr)
        for name, ticks in sorted(threads_after.items()):
            used = ticks - threads_before.get(name, 0)
            print(f"  thread {name}: {100.0 * used / TICKS / elapsed:.2f} %", file=sys.stderr)
        print(f"app.idle_cpu_percent {100.0 * (after - before) / TICKS / elapsed:.2f}")
        print(f"app.rss_mb {memory:.1f}")


if __name__ == "__main__":
    main()
