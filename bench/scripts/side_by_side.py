#!/usr/bin/env python3
"""Varnelo and its peer, bucklespring, as a user's machine feels them.

Each program runs alone in a fresh headless desktop (Xvfb, xfce4-panel as
the tray host, a private session bus and a PulseAudio daemon with a null
sink), one after the other in the same run, and is measured the same way:

  typing    20 keys a second through XTEST; after a warm-up, the CPU of the
            program, of the sound server and of the tray host (the panel and
            the bus daemon), in percent of one core, and the program's
            wake-ups (context switches of all its threads) per second
  memory    resident memory at rest, after typing, and its peak
  rest      nobody typing: the program's CPU and wake-ups per second
  latency   from an XTEST key press (timed after XSync) to the onset of its
            sound in a recording of the sink, less the same method's offset
            measured with a reference click written to a low-latency stream

Prints `app.*`, `soundserver.*`, `tray.*` and `latency.*` lines for Varnelo
and the same figures as `peer.*` for bucklespring when /usr/games/buckle is
installed; each program's threads' shares go to stderr.

Then, as a yardstick, a plain stream of zeros (pacat) with the buffer sizes
Varnelo's stream asks for while someone types, measured over the same
window: `reference.stream_cpu_percent` is what any client pays for that
latency, `reference.soundserver_cpu_percent` what the server pays to serve it.

Usage: side_by_side.py VARNELO [--typing-seconds 60] [--warmup-seconds 10]
                               [--idle-seconds 300] [--presses 30]
"""

from __future__ import annotations

import argparse
import array
import ctypes
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))

from harness.desktop import (HeadlessDesktop, find_menu_items, menu_labels, split_item,  # noqa: E402
                             wait_until)

TICKS = os.sysconf("SC_CLK_TCK")
RATE = 44100
PEER = "/usr/games/buckle"
# What Varnelo's stream asks the server for once a sound is under way
# (platform/audio/pulse_audio_output.h): two periods of 256 frames, asked
# for by halves.
STREAM_TLENGTH_FRAMES = 512
STREAM_MINREQ_FRAMES = 128
FRAME_BYTES = 8  # stereo float


# ---------------------------------------------------------------- /proc figures

def _stat_fields(path: str) -> list[str]:
    with open(path) as f:
        text = f.read()
    return text[text.rindex(")") + 2:].split()


def cpu_ticks(pid: int) -> int:
    """utime + stime of a process and its children that were waited for."""
    fields = _stat_fields(f"/proc/{pid}/stat")
    return int(fields[11]) + int(fields[12])


def thread_ticks(pid: int) -> dict[str, int]:
    found: dict[str, int] = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f"{f.read().strip()}[{tid}]"
            fields = _stat_fields(f"/proc/{pid}/task/{tid}/stat")
            found[name] = int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return found


def wakeups(pid: int) -> int:
    """Context switches of every thread of the process: each is one wake-up."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def memory_mb(pid: int) -> tuple[float, float]:
    """(resident, peak resident) in MB."""
    rss = peak = 0.0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) / 1024.0
            elif line.startswith("VmHWM:"):
                peak = int(line.split()[1]) / 1024.0
    return rss, peak


def pids_named(names: tuple[str, ...], marker_root: str) -> list[int]:
    """The desktop's own processes (its environment carries its folder) with one of these names."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm") as f:
                comm = f.read().strip()
            if comm not in names:
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if marker_root.encode() not in f.read():
                    continue
            found.append(int(entry))
        except OSError:
            pass
    return found


class Window:
    """CPU ticks and wake-ups of some processes from its start to its end."""

    def __init__(self, pids: dict[str, list[int]], app_pid: int):
        self.pids = pids
        self.app_pid = app_pid
        self.started = time.monotonic()
        self.ticks = {group: self._ticks(group) for group in pids}
        self.wakes = wakeups(app_pid)
        self.threads = thread_ticks(app_pid)

    def _ticks(self, group: str) -> int:
        total = 0
        for pid in self.pids[group]:
            try:
                total += cpu_ticks(pid)
            except OSError:
                pass
        return total

    def end(self) -> dict[str, float]:
        elapsed = time.monotonic() - self.started
        result = {group: 100.0 * (self._ticks(group) - before) / TICKS / elapsed
                  for group, before in self.ticks.items()}
        result["wakeups"] = (wakeups(self.app_pid) - self.wakes) / elapsed
        threads = thread_ticks(self.app_pid)
        result["threads"] = {name: 100.0 * (t - self.threads.get(name, 0)) / TICKS / elapsed
                             for name, t in threads.items()}
        return result


# ---------------------------------------------------------------- keys and sound

class Keyboard:
    """XTEST presses straight from this process, so a press's time is known to the millisecond."""

    def __init__(self, display: str):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(display.encode())
        if not self.display:
            raise RuntimeError(f"cannot open display {display}")
        self.keycode = self.x11.XKeysymToKeycode(self.display, self.x11.XStringToKeysym(b"a"))

    def press(self):
        self.xtst.XTestFakeKeyEvent(self.display, self.keycode, 1, 0)
        self.x11.XSync(self.display, 0)

    def release(self):
        self.xtst.XTestFakeKeyEvent(self.display, self.keycode, 0, 0)
        self.x11.XSync(self.display, 0)

    def close(self):
        self.x11.XCloseDisplay(self.display)


class SinkRecording:
    """parec on the null sink's monitor with a 5 ms latency; a byte offset is a time."""

    def __init__(self, desk: HeadlessDesktop, path: str):
        self.path = path
        self.file = open(path, "wb")
        self.process = desk.launch(["parec", "-d", "nullsink.monitor", "--raw", "--format=float32le",
                                    f"--rate={RATE}", "--channels=2", "--latency-msec=5"],
                                   stdout=self.file, log_name="parec")
        wait_until(lambda: self.position() > 0.1, 10, "the recorder's first samples")
        time.sleep(2.2)  # an idle null sink sleeps with a long latency until then

    def position(self) -> float:
        self.file.flush()
        return os.path.getsize(self.path) / 8 / RATE

    def stop(self) -> array.array:
        self.process.send_signal(signal.SIGINT)
        self.process.wait(timeout=5)
        self.file.close()
        with open(self.path, "rb") as f:
            data = f.read()
        samples = array.array("f")
        samples.frombytes(data[:len(data) - len(data) % 8])
        return samples


def onset(samples: array.array, at: float, window: float = 0.4) -> float | None:
    """Seconds after `at` where the first sound of the window begins (a tenth of its peak)."""
    start = max(0, int((at - 0.005) * RATE))
    end = min(len(samples) // 2, int((at + window) * RATE))
    if end <= start:
        return None
    left = [abs(samples[2 * i]) for i in range(start, end)]
    top = max(left)
    if top < 1e-3:
        return None
    threshold = top / 10.0
    for i, v in enumerate(left):
        if v >= threshold:
            return (start + i) / RATE - at
    return None


def percentile(values: list[float], p: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p * (len(ordered) - 1) + 0.5))]


def reference_clicks(desk: HeadlessDesktop, recording: SinkRecording, count: int = 10) -> list[float]:
    """Writes reference clicks to a 5 ms stream; returns where in the recording each was written.
    Their onsets after those places are the method's own delay."""
    player = subprocess.Popen(["pacat", "--playback", "-d", "nullsink", "--raw", "--format=float32le",
                               f"--rate={RATE}", "--channels=2", "--latency-msec=5"],
                              stdin=subprocess.PIPE, env=desk.env(), start_new_session=True)
    click = array.array("f", [0.5, 0.5] * 441 + [0.0, 0.0] * (RATE // 10))
    written = []
    try:
        time.sleep(0.5)
        for _ in range(count):
            at = recording.position()
            player.stdin.write(click.tobytes())
            player.stdin.flush()
            time.sleep(0.4)
            written.append(at)
    finally:
        player.stdin.close()
        player.wait(timeout=5)
    return written


# ---------------------------------------------------------------- one program

def choose_menu_entry(desk: HeadlessDesktop, bus_name: str, menu_path: str, label: str):
    entries = find_menu_items(desk.menu_layout(bus_name, menu_path), label)
    if entries:
        desk.click_menu_item(bus_name, menu_path, entries[0]["id"])


def measure(name: str, command: list[str], args, is_varnelo: bool) -> dict[str, float]:
    figures: dict[str, float] = {}
    with HeadlessDesktop() as desk:
        extra = dict(setting.split("=", 1) for setting in args.app_env) if is_varnelo else {}
        app = desk.launch(command, env=extra, log_name=name)
        bus_name = menu_path = None
        if is_varnelo:
            item = desk.wait_for_items(lambda found: len(found) == 1, timeout=20)[0]
            bus_name, _ = split_item(item)
            menu_path = desk.item_properties(item)["Menu"]
            wait_until(lambda: "Stop" in menu_labels(desk.menu_layout(bus_name, menu_path)), 15,
                       "the engine to start")
        time.sleep(3.0)  # start-up done, the sound device open
        if app.poll() is not None:
            raise SystemExit(f"{name} ended at start:\n{desk.log_text(name)}")

        groups = {
            "app": [app.pid],
            "soundserver": pids_named(("pulseaudio",), desk.root),
            "tray": pids_named(("xfce4-panel", "wrapper-2.0", "dbus-daemon"), desk.root),
        }
        keyboard = Keyboard(desk.display)

        # At rest.
        window = Window(groups, app.pid)
        time.sleep(args.idle_seconds)
        idle = window.end()
        figures["app.idle_cpu_percent"] = idle["app"]
        figures["app.idle_wakeups_per_second"] = idle["wakeups"]
        figures["app.rss_mb"] = memory_mb(app.pid)[0]
        report(name, "at rest", idle)

        # Typing, 20 keys a second.
        typing = desk.type_keys(int(20 * (args.warmup_seconds + args.typing_seconds)) + 20, rate=20.0,
                                wait=False)
        time.sleep(args.warmup_seconds)
        window = Window(groups, app.pid)
        time.sleep(args.typing_seconds)
        busy = window.end()
        typing.wait()
        figures["app.typing_cpu_percent"] = busy["app"]
        figures["app.typing_wakeups_per_second"] = busy["wakeups"]
        figures["soundserver.typing_cpu_percent"] = busy["soundserver"]
        figures["tray.typing_cpu_percent"] = busy["tray"]
        figures["app.rss_mb_typing"], figures["app.peak_rss_mb"] = memory_mb(app.pid)
        report(name, "typing", busy)

        # Key to sound: clicks only, presses far enough apart to tell apart.
        if is_varnelo:
            choose_menu_entry(desk, bus_name, menu_path, "No music")
        time.sleep(3.0)
        recording = SinkRecording(desk, os.path.join(desk.root, "latency.raw"))
        presses = []
        for _ in range(args.presses):
            keyboard.press()
            presses.append(recording.position())
            time.sleep(0.05)
            keyboard.release()
            time.sleep(0.55)
        references = reference_clicks(desk, recording)
        samples = recording.stop()
        keyboard.close()
        ref = [o for o in (onset(samples, at) for at in references) if o is not None]
        raw = [o for o in (onset(samples, at) for at in presses) if o is not None]
        if ref and raw:
            offset = percentile(ref, 0.5)
            latencies = [1000.0 * (r - offset) for r in raw]
            print(f"  {name}: reference offset {1000 * offset:.1f} ms; {len(raw)} of {len(presses)} "
                  f"presses heard; key to sink, ms: " + " ".join(f"{v:.1f}" for v in latencies),
                  file=sys.stderr)
            figures["latency.key_to_sink_ms.p90"] = percentile(latencies, 0.9)
        else:
            print(f"  {name}: no onsets found ({len(ref)} reference, {len(raw)} presses)", file=sys.stderr)
        if app.poll() is not None:
            raise SystemExit(f"{name} ended while measured:\n{desk.log_text(name)}")
    return figures


def measure_reference_stream(args) -> dict[str, float]:
    with HeadlessDesktop() as desk:
        stream = desk.launch(["pacat", "--playback", "--raw", "--format=float32le", "--channels=2",
                              f"--rate={RATE}", f"--latency={STREAM_TLENGTH_FRAMES * FRAME_BYTES}",
                              f"--process-time={STREAM_MINREQ_FRAMES * FRAME_BYTES}", "/dev/zero"],
                             log_name="pacat")
        time.sleep(args.warmup_seconds)
        if stream.poll() is not None:
            raise SystemExit(f"pacat ended at start:\n{desk.log_text('pacat')}")
        window = Window({"app": [stream.pid], "soundserver": pids_named(("pulseaudio",), desk.root)},
                        stream.pid)
        time.sleep(args.typing_seconds)
        busy = window.end()
        print(f"  reference stream ({STREAM_TLENGTH_FRAMES} frames, asked for by "
              f"{STREAM_MINREQ_FRAMES}): client {busy['app']:.2f} %, sound server "
              f"{busy['soundserver']:.2f} %, {busy['wakeups']:.0f} wake-ups/s", file=sys.stderr)
        stream.terminate()
        stream.wait()
    return {"reference.stream_cpu_percent": busy["app"],
            "reference.soundserver_cpu_percent": busy["soundserver"]}


def report(name: str, what: str, window: dict):
    print(f"  {name} {what}: app {window['app']:.2f} %, sound server {window['soundserver']:.2f} %, "
          f"tray {window['tray']:.2f} %, {window['wakeups']:.0f} wake-ups/s", file=sys.stderr)
    for thread, share in sorted(window["threads"].items(), key=lambda kv: -kv[1]):
        if share >= 0.01:
            print(f"    thread {thread}: {share:.2f} %", file=sys.stderr)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("varnelo")
    parser.add_argument("--typing-seconds", type=float, default=60.0)
    parser.add_argument("--warmup-seconds", type=float, default=10.0)
    parser.add_argument("--idle-seconds", type=float, default=300.0)
    parser.add_argument("--presses", type=int, default=30)
    parser.add_argument("--app-env", action="append", default=[], metavar="NAME=VALUE",
                        help="more environment for Varnelo (for example JSC_useJIT=0)")
    parser.add_argument("--no-peer", action="store_true", help="measure Varnelo only")
    parser.add_argument("--no-reference", action="store_true", help="leave out the plain stream")
    args = parser.parse_args()

    runs = [("varnelo", [args.varnelo], True, "")]
    if args.no_peer:
        pass
    elif os.access(PEER, os.X_OK):
        runs.append(("bucklespring", [PEER], False, "peer."))
    else:
        print(f"side by side: {PEER} is not installed (Debian package bucklespring); "
              "the peer is not measured", file=sys.stderr)
    for name, command, is_varnelo, prefix in runs:
        for figure, value in measure(name, command, args, is_varnelo).items():
            print(f"{prefix}{figure} {value:.2f}", flush=True)
    if not args.no_reference:
        for figure, value in measure_reference_stream(args).items():
            print(f"{figure} {value:.2f}", flush=True)


if __name__ == "__main__":
    main()
