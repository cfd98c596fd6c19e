#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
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
            threads) per second; for Varnelo also its main, script and bus
            threads' shares and its main thread's wake-ups per key press
  memory    resident memory at rest, after typing, and its peak
  latency   from an XTEST key press (timed after XSync) to the sink's render
            of the first frame of its sound, in a recording of the sink's
            monitor that leaves the sink's latency alone and is timed by its
            deliveries' arrival (see SinkRecording): presses 0.6 s apart,
            and presses each after a rest of 3 s (the first click after a
            rest). A plain 5 ms stream's clicks, measured the same way,
            check the method.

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
                               [--servers pulseaudio,pipewire] [--recorder SINK_RECORDER]
"""

from __future__ import annotations

import argparse
import array
import bisect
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
# (platform/audio/pulse_audio_output.cpp): a sink latency of 256 frames with
# about 100 ms queued, asked for by 2048 frames.
STREAM_TLENGTH_FRAMES = 2 * 2048 + 2 * 256
STREAM_MINREQ_FRAMES = 2048
FRAME_BYTES = 8  # stereo float
# A program's sound thread: the sound library's thread
# (pa_threaded_mainloop_set_name), where every render of the output runs.
SOUND_THREAD = "sound-render"
# Varnelo's other threads: the main thread (the process's own name), the
# script's, and GLib's D-Bus worker.
MAIN_THREAD = "varnelo"
SCRIPT_THREAD = "script"
BUS_THREAD = "gdbus"
TYPING_RATE = 20.0  # keys a second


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


def thread_wakeups(pid: int) -> dict[str, int]:
    """Context switches of each thread ("name[tid]"): each is one wake-up."""
    found: dict[str, int] = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f"{f.read().strip()}[{tid}]"
            switches = 0
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
            found[name] = switches
        except OSError:
            pass
    return found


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
        self.thread_wakes = thread_wakeups(app_pid)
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
        wakes = thread_wakeups(self.app_pid)
        result["thread_wakeups"] = {name: (n - self.thread_wakes.get(name, 0)) / elapsed
                                    for name, n in wakes.items()}
        result["wakeups"] = sum(result["thread_wakeups"].values())
        threads = thread_ticks(self.app_pid)
        result["threads"] = {name: 100.0 * (t - self.threads.get(name, 0)) / TICKS / elapsed
                             for name, t in threads.items()}
        return result


def thread_share(shares: dict[str, float], name: str) -> float:
    """The sum over the threads called `name` ("name[tid]" keys)."""
    return sum(share for thread, share in shares.items() if thread.startswith(name + "["))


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
    """The null sink's monitor recorded by sink_recorder, each chunk stamped as it arrived.

    The recorder leaves the sink's latency alone (see bench/sink/sink_recorder.cpp): a
    recorder that asks for a low latency makes the sink, or PipeWire's graph, run faster for
    the program measured than it would for a listener. A sink hands its monitor what it
    renders the moment it renders it, so the chunks of one delivery arrive together and the
    first frame of a delivery was rendered when it arrived, the others 1/RATE apart after it
    (a frame left over from the delivery before, less than one fragment, counts as rendered
    with its own delivery: at most a fragment's length late). A frame's time comes from its
    own delivery, never from the recording's length, which a server that drops stretches of a
    monitor (PipeWire's pulse server) leaves short.
    """

    # (rate, frames per fragment). PulseAudio sends a fragment once it is whole, so a small
    # one leaves little of a render behind. PipeWire's pulse server takes a record stream's
    # fragment as its node's latency (236 frames at the least), so there the fragment is
    # the quantum of Varnelo's clicks' stream (which it then does not lower), at the graph's
    # rate, so that each cycle is one whole fragment.
    FORMAT = {"pulseaudio": (RATE, 64), "pipewire": (48000, 256)}
    # Chunks that arrive closer together than this are one delivery.
    SAME_DELIVERY_S = 0.0003

    def __init__(self, desk: HeadlessDesktop, recorder: str, server: str):
        self.raw = os.path.join(desk.root, "sink.raw")
        self.index = os.path.join(desk.root, "sink.index")
        self.rate, fragment = self.FORMAT[server]
        self.process = desk.launch([recorder, "nullsink.monitor", str(self.rate), str(fragment),
                                    self.raw, self.index], log_name="sink_recorder")
        self.deliveries: list[tuple[float, int, int]] = []  # (arrival s, first frame, frames)
        wait_until(lambda: self.frames() > 0.1 * self.rate, 10, "the recorder's first samples")
        time.sleep(2.2)  # an idle null sink sleeps with a long latency until then

    def frames(self) -> int:
        try:
            return os.path.getsize(self.raw) // 8
        except OSError:
            return 0

    def stop(self) -> array.array:
        self.process.send_signal(signal.SIGINT)
        self.process.wait(timeout=5)
        with open(self.index) as f:
            previous = None
            for line in f:
                arrived_ns, first, frames = (int(v) for v in line.split())
                arrived = arrived_ns / 1e9
                last = self.deliveries[-1] if self.deliveries else None
                if (last is not None and arrived - previous < self.SAME_DELIVERY_S
                        and first == last[1] + last[2]):
                    self.deliveries[-1] = (last[0], last[1], last[2] + frames)
                else:
                    self.deliveries.append((arrived, first, frames))
                previous = arrived
        samples = array.array("f")
        with open(self.raw, "rb") as f:
            data = f.read()
        samples.frombytes(data[:len(data) - len(data) % 8])
        return samples

    def time_of(self, frame: int) -> float:
        """When the sink rendered `frame` (after stop())."""
        i = bisect.bisect_right([d[1] for d in self.deliveries], frame) - 1
        arrived, first, _ = self.deliveries[max(i, 0)]
        return arrived + (frame - first) / self.rate

    def frame_at(self, when: float) -> int:
        """The frame the sink rendered at `when` (after stop())."""
        i = bisect.bisect_right([d[0] for d in self.deliveries], when) - 1
        arrived, first, _ = self.deliveries[max(i, 0)]
        return first + int((when - arrived) * self.rate)


def onset(samples: array.array, rate: int, frame: int, window: float = 0.4) -> int | None:
    """The frame from 5 ms before `frame` on where the first sound of the window begins (a
    tenth of its peak)."""
    start = max(0, frame - int(0.005 * rate))
    end = min(len(samples) // 2, frame + int(window * rate))
    if end <= start:
        return None
    left = [abs(samples[2 * i]) for i in range(start, end)]
    top = max(left)
    if top < 1e-3:
        return None
    threshold = top / 10.0
    for i, v in enumerate(left):
        if v >= threshold:
            return start + i
    return None


def percentile(values: list[float], p: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p * (len(ordered) - 1) + 0.5))]


def reference_clicks(desk: HeadlessDesktop, count: int = 10) -> list[float]:
    """Writes reference clicks to a plain 5 ms stream; returns when each was written. Their
    delay to the sink checks the method: it is that of an appended stream, a few ms."""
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
            written.append(at)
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


def key_to_sink(name: str, what: str, recording: SinkRecording, samples: array.array,
                presses: list[float]) -> list[float]:
    """Milliseconds from each press (time.monotonic()) to the sink's render of the first frame
    of its sound; printed."""
    latencies = []
    for at in presses:
        found = onset(samples, recording.rate, recording.frame_at(at))
        if found is not None:
            latencies.append(1000.0 * (recording.time_of(found) - at))
    print(f"  {name}: {what}: {len(latencies)} of {len(presses)} heard; key to sink, ms: "
          + " ".join(f"{v:.1f}" for v in latencies), file=sys.stderr)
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
        typing = desk.type_keys(int(TYPING_RATE * (args.warmup_seconds + args.typing_seconds)) + 20,
                                rate=TYPING_RATE, wait=False)
        time.sleep(args.warmup_seconds)
        window = Window(groups, app.pid)
        time.sleep(args.typing_seconds)
        busy = window.end()
        typing.wait()
        figures["app.typing_cpu_percent"] = busy["app"]
        figures["app.typing_wakeups_per_second"] = busy["wakeups"]
        figures["app.sound_thread_typing_cpu_percent"] = thread_share(busy["threads"], SOUND_THREAD)
        if is_varnelo:
            main_thread = f"{MAIN_THREAD}[{app.pid}]"
            figures["app.main_thread_typing_cpu_percent"] = busy["threads"].get(main_thread, 0.0)
            figures["app.script_thread_typing_cpu_percent"] = thread_share(busy["threads"], SCRIPT_THREAD)
            figures["app.bus_thread_typing_cpu_percent"] = thread_share(busy["threads"], BUS_THREAD)
            figures["app.main_thread_wakeups_per_keypress"] = (
                busy["thread_wakeups"].get(main_thread, 0.0) / TYPING_RATE)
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
        recording = SinkRecording(desk, args.recorder, server)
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
        references = reference_clicks(desk) if is_varnelo else []
        samples = recording.stop()
        keyboard.close()
        latencies = key_to_sink(name, "typing", recording, samples, presses)
        if latencies:
            figures["latency.key_to_sink_ms.p90"] = percentile(latencies, 0.9)
            figures["latency.key_to_sink_ms.p50"] = percentile(latencies, 0.5)
        first = key_to_sink(name, "first click after a rest", recording, samples, rested)
        if first:
            figures["latency.first_click_after_rest_ms.p90"] = percentile(first, 0.9)
        if references:
            key_to_sink(name, "the method's check, a plain 5 ms stream", recording, samples, references)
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
    parser.add_argument("--recorder", help="sink_recorder (default: beside VARNELO, in bench/)")
    parser.add_argument("--no-peer", action="store_true", help="measure Varnelo only")
    parser.add_argument("--no-reference", action="store_true", help="leave out the plain stream")
    args = parser.parse_args()
    if args.recorder is None:
        args.recorder = os.path.join(os.path.dirname(os.path.abspath(args.varnelo)), "bench", "sink_recorder")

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
