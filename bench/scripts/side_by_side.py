#!/usr/bin/env python3
"""Varnelo and its peer, bucklespring, as a user's machine feels them.

Each program runs alone in a fresh headless desktop (Xvfb, xfce4-panel as
the tray host, a private session bus and a sound server with a null sink),
one after the other in the same run, and is measured the same way, first on
PulseAudio, then on PipeWire (with WirePlumber and its pulse server):

  alone     the sound server with no client, before the program starts
  rest      nobody typing: the program's CPU and wake-ups per second, and
            the sound server's CPU (Varnelo only: its idle notes included)
  typing    20 keys a second through XTEST; after a warm-up, the CPU of the
            program (and of its sound thread), of the sound server and of
            the tray host (the panel and the bus daemon), in percent of one
            core, and the program's wake-ups (context switches of all its
            threads) per second
  memory    resident memory at rest, after typing, and its peak
  latency   from an XTEST key press (timed after XSync) to the onset of its
            sound in a recording of the sink, less the same method's offset
            measured with a reference click written to a low-latency stream:
            presses 0.6 s apart, and presses each after a rest of 3 s (the
            first click after a rest). The recording is timed by its chunks'
            arrival, not by its length: PipeWire's pulse server drops
            stretches of a monitor now and then.

Prints `app.*`, `soundserver.*`, `tray.*`, `desktop.*` and `latency.*`
lines for Varnelo and the same figures as `peer.*` for bucklespring when
/usr/games/buckle is installed, each once more with `pipewire.` in front for
PipeWire; each program's threads' shares go to stderr.

Then, as a yardstick, a plain stream of zeros (pacat) with the buffer sizes
of Varnelo's clicks' stream, measured over the typing window on PulseAudio:
`reference.stream_cpu_percent` is what any client pays for that latency,
`reference.soundserver_cpu_percent` what the server pays to serve it.

Usage: side_by_side.py VARNELO [--typing-seconds 60] [--warmup-seconds 10]
                               [--idle-seconds 300] [--presses 30] [--rests 10]
                               [--servers pulseaudio,pipewire]
"""

from __future__ import annotations

import argparse
import array
import ctypes
import os
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))

from harness.desktop import (HeadlessDesktop, find_menu_items, menu_labels, split_item,  # noqa: E402
                             wait_until)

TICKS = os.sysconf("SC_CLK_TCK")
RATE = 44100
PEER = "/usr/games/buckle"
# What Varnelo's clicks' stream asks the server for
# (platform/audio/pulse_audio_output.cpp): a sink latency of 512 frames with
# about 100 ms queued, asked for by 2048 frames.
STREAM_TLENGTH_FRAMES = 2 * 2048 + 2 * 512
STREAM_MINREQ_FRAMES = 2048
FRAME_BYTES = 8  # stereo float
# A program's sound thread: the sound library's thread
# (pa_threaded_mainloop_set_name), where every render of the output runs.
SOUND_THREAD = "sound-render"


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
    """parec on the null sink's monitor with a 5 ms latency, each chunk stamped as it arrives.

    A press is placed in the recording by the arrivals around it, not by the
    recording's length, which a server that drops stretches of a monitor
    (PipeWire's) leaves short.
    """

    CHUNK = 8 * 64  # bytes read at a time: 64 frames

    def __init__(self, desk: HeadlessDesktop):
        self.process = desk.launch(["parec", "-d", "nullsink.monitor", "--raw", "--format=float32le",
                                    f"--rate={RATE}", "--channels=2", "--latency-msec=5"],
                                   stdout=subprocess.PIPE, log_name="parec")
        self.started = time.monotonic()
        self.data = bytearray()
        self.arrivals: list[tuple[float, int]] = []  # (arrival, frames recorded by then)
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        wait_until(lambda: self.frames() > 0.1 * RATE, 10, "the recorder's first samples")
        time.sleep(2.2)  # an idle null sink sleeps with a long latency until then

    def _read(self):
        fd = self.process.stdout.fileno()
        while True:
            chunk = os.read(fd, self.CHUNK)
            if not chunk:
                return
            now = time.monotonic()
            with self.lock:
                self.data.extend(chunk)
                self.arrivals.append((now, len(self.data) // 8))

    def frames(self) -> int:
        with self.lock:
            return len(self.data) // 8

    def frame_at(self, when: float) -> int:
        """The recording's frame for the moment `when`: the arrivals within 0.4 s of it, less the
        least delay any of them had, so that late deliveries count for nothing."""
        with self.lock:
            near = [(t, n) for t, n in self.arrivals if abs(t - when) <= 0.4]
        if not near:
            return int((when - self.started) * RATE)
        lag = min(t - n / RATE for t, n in near)
        return int((when - lag) * RATE)

    def stop(self) -> array.array:
        self.process.send_signal(signal.SIGINT)
        self.process.wait(timeout=5)
        self.reader.join(timeout=5)
        with self.lock:
            data = bytes(self.data)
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
    """Writes reference clicks to a 5 ms stream; returns where in the recording (seconds) each was
    written. Their onsets after those places are the method's own delay."""
    player = subprocess.Popen(["pacat", "--playback", "-d", "nullsink", "--raw", "--format=float32le",
                               f"--rate={RATE}", "--channels=2", "--latency-msec=5"],
                              stdin=subprocess.PIPE, env=desk.env(), start_new_session=True)
    click = array.array("f", [0.5, 0.5] * 441 + [0.0, 0.0] * (RATE // 10))
    written = []
    try:
        time.sleep(0.5)
        for _ in range(count):
            at = time.monotonic()
            player.stdin.write(click.tobytes())
            player.stdin.flush()
            time.sleep(0.4)
            written.append(recording.frame_at(at) / RATE)
    finally:
        player.stdin.close()
        player.wait(timeout=5)
    return written


def clicks_rest(desk: HeadlessDesktop) -> bool:
    """Whether Varnelo's clicks' stream rests corked."""
    listing = desk.run(["pactl", "list", "sink-inputs"], check=False).stdout
    for block in listing.split("Sink Input #")[1:]:
        if 'media.name = "Key clicks"' in block:
            return "Corked: yes" in block
    return False


# ---------------------------------------------------------------- one program

def choose_menu_entry(desk: HeadlessDesktop, bus_name: str, menu_path: str, label: str):
    entries = find_menu_items(desk.menu_layout(bus_name, menu_path), label)
    if entries:
        desk.click_menu_item(bus_name, menu_path, entries[0]["id"])


def key_to_sink(name: str, what: str, samples: array.array, presses: list[float],
                references: list[float]) -> list[float]:
    """Milliseconds from each press (its place in the recording, in seconds) to its sound's onset,
    less the method's own delay; printed."""
    ref = [o for o in (onset(samples, at) for at in references) if o is not None]
    raw = [o for o in (onset(samples, at) for at in presses) if o is not None]
    if not ref or not raw:
        print(f"  {name}: no onsets found for {what} ({len(ref)} reference, {len(raw)} presses)",
              file=sys.stderr)
        return []
    offset = percentile(ref, 0.5)
    latencies = [1000.0 * (r - offset) for r in raw]
    print(f"  {name}: {what}: reference offset {1000 * offset:.1f} ms; {len(raw)} of {len(presses)} "
          f"presses heard; key to sink, ms: " + " ".join(f"{v:.1f}" for v in latencies),
          file=sys.stderr)
    return latencies


def measure(name: str, command: list[str], args, is_varnelo: bool, server: str) -> dict[str, float]:
    figures: dict[str, float] = {}
    with HeadlessDesktop(sound_server=server) as desk:
        groups = {
            "soundserver": desk.sound_server_pids(),
            "tray": pids_named(("xfce4-panel", "wrapper-2.0", "dbus-daemon"), desk.root),
        }
        # The sound server with no client, for what a resting client adds.
        if is_varnelo:
            time.sleep(3.0)
            window = Window(dict(groups), os.getpid())
            time.sleep(args.alone_seconds)
            figures["soundserver.alone_cpu_percent"] = window.end()["soundserver"]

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
        groups["app"] = [app.pid]
        groups["desktop"] = [app.pid] + groups["soundserver"] + groups["tray"]
        keyboard = Keyboard(desk.display)

        # At rest: the program's own idle notes included.
        window = Window(groups, app.pid)
        time.sleep(args.idle_seconds if is_varnelo else min(args.idle_seconds, 30.0))
        idle = window.end()
        figures["app.idle_cpu_percent"] = idle["app"]
        figures["app.idle_wakeups_per_second"] = idle["wakeups"]
        figures["soundserver.idle_cpu_percent"] = idle["soundserver"]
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
        figures["app.sound_thread_typing_cpu_percent"] = sum(
            share for thread, share in busy["threads"].items() if thread.startswith(SOUND_THREAD + "["))
        figures["soundserver.typing_cpu_percent"] = busy["soundserver"]
        figures["tray.typing_cpu_percent"] = busy["tray"]
        figures["desktop.typing_cpu_percent"] = busy["desktop"]
        figures["app.rss_mb_typing"], figures["app.peak_rss_mb"] = memory_mb(app.pid)
        report(name, "typing", busy)

        # Key to sound: clicks only, presses far enough apart to tell apart;
        # then each after a rest.
        if is_varnelo:
            choose_menu_entry(desk, bus_name, menu_path, "No music")
        time.sleep(3.0)
        recording = SinkRecording(desk)
        presses, rested = [], []
        for _ in range(args.presses):
            keyboard.press()
            presses.append(time.monotonic())
            time.sleep(0.05)
            keyboard.release()
            time.sleep(0.55)
        for _ in range(args.rests):
            time.sleep(3.0)
            if is_varnelo:
                wait_until(lambda: clicks_rest(desk), 10, "the clicks' stream to rest")
            keyboard.press()
            rested.append(time.monotonic())
            time.sleep(0.05)
            keyboard.release()
        time.sleep(0.5)
        references = reference_clicks(desk, recording)
        placed = [recording.frame_at(t) / RATE for t in presses]
        placed_rested = [recording.frame_at(t) / RATE for t in rested]
        samples = recording.stop()
        keyboard.close()
        latencies = key_to_sink(name, "typing", samples, placed, references)
        if latencies:
            figures["latency.key_to_sink_ms.p90"] = percentile(latencies, 0.9)
            figures["latency.key_to_sink_ms.p50"] = percentile(latencies, 0.5)
        first = key_to_sink(name, "first click after a rest", samples, placed_rested, references)
        if first:
            figures["latency.first_click_after_rest_ms.p90"] = percentile(first, 0.9)
        if app.poll() is not None:
            raise SystemExit(f"{name} ended while measured:\n{desk.log_text(name)}")
    return figures


def measure_reference_stream(args) -> dict[str, float]:
    with HeadlessDesktop(sound_server="pulseaudio") as desk:
        stream = desk.launch(["pacat", "--playback", "--raw", "--format=float32le", "--channels=2",
                              f"--rate={RATE}", f"--latency={STREAM_TLENGTH_FRAMES * FRAME_BYTES}",
                              f"--process-time={STREAM_MINREQ_FRAMES * FRAME_BYTES}", "/dev/zero"],
                             log_name="pacat")
        time.sleep(args.warmup_seconds)
        if stream.poll() is not None:
            raise SystemExit(f"pacat ended at start:\n{desk.log_text('pacat')}")
        window = Window({"app": [stream.pid], "soundserver": desk.sound_server_pids()}, stream.pid)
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
          f"tray {window['tray']:.2f} %, {window['wakeups']:.1f} wake-ups/s", file=sys.stderr)
    for thread, share in sorted(window["threads"].items(), key=lambda kv: -kv[1]):
        if share >= 0.01:
            print(f"    thread {thread}: {share:.2f} %", file=sys.stderr)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("varnelo")
    parser.add_argument("--typing-seconds", type=float, default=60.0)
    parser.add_argument("--warmup-seconds", type=float, default=10.0)
    parser.add_argument("--idle-seconds", type=float, default=300.0)
    parser.add_argument("--alone-seconds", type=float, default=60.0)
    parser.add_argument("--presses", type=int, default=30)
    parser.add_argument("--rests", type=int, default=10)
    parser.add_argument("--servers", default="pulseaudio,pipewire")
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
    for server in args.servers.split(","):
        server_prefix = "" if server == "pulseaudio" else f"{server}."
        print(f"side by side on {server}", file=sys.stderr)
        for name, command, is_varnelo, prefix in runs:
            for figure, value in measure(name, command, args, is_varnelo, server).items():
                print(f"{server_prefix}{prefix}{figure} {value:.2f}", flush=True)
    if not args.no_reference:
        for figure, value in measure_reference_stream(args).items():
            print(f"{figure} {value:.2f}", flush=True)


if __name__ == "__main__":
    main()
