# SPDX-License-Identifier: GPL-3.0-or-later
"""A private, throwaway desktop for end-to-end tests.

`HeadlessDesktop` builds everything a tray application needs from nothing, in
a temporary folder, and takes it all down again on exit, also when the test
fails: its own HOME and XDG folders, an Xvfb display, a session bus,
xfce4-panel as the tray host (it owns org.kde.StatusNotifierWatcher and draws
the items and their menus), a PulseAudio daemon with a null sink as the only
and default output, and a recorder on that sink's monitor.

It never touches the caller's own session: every program it starts gets an
environment that names only the private display, bus and sound server, and
every such environment carries a marker, so teardown can find and end every
process the desktop started (including ones the bus activated) and nothing
else.
"""

from __future__ import annotations

import array
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from typing import Sequence

from . import gvariant

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"

SAMPLE_RATE = 44100
CHANNELS = 2

# The panel sits on the top edge, full width, this many pixels tall; the tray
# plugin is its only plugin, so the icons start at its left end.
PANEL_SIZE = 32

# On xfce4-panel 4.18 the plugin named "systray" hosts both kinds of tray
# icon: StatusNotifierItems (it owns the watcher) and the old XEmbed ones.
# There is no separate "statusnotifier" plugin in this version.
_PANEL_CHANNEL = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="length" type="uint" value="100"/>
      <property name="size" type="uint" value="{size}"/>
      <property name="icon-size" type="uint" value="0"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray">
      <property name="hide-new-items" type="bool" value="false"/>
      <property name="square-icons" type="bool" value="true"/>
      <property name="icon-size" type="int" value="24"/>
    </property>
  </property>
</channel>
"""

_MARKER = "VARNELO_E2E_DESKTOP"

# Runs beside the test, outside its process group and session, holding the
# read end of a pipe whose only writer is the test. The pipe closes when the
# desktop closes or when the test dies in any way (a ctest time-out kills it
# with SIGKILL, so no Python clean-up runs); then this ends every process
# that carries the desktop's marker and removes its folder.
_REAPER = r"""
import os, shutil, signal, sys, time
root, keep = sys.argv[1], sys.argv[2] == "1"
marker = ("%s=" + root).encode()
sys.stdin.buffer.read()
def marked():
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%%s/environ" %% entry, "rb") as f:
                    if marker in f.read().split(b"\0"):
                        found.append(int(entry))
            except OSError:
                pass
    return found
for sig in (signal.SIGTERM, signal.SIGKILL):
    for pid in marked():
        try:
            os.kill(pid, sig)
        except OSError:
            pass
    deadline = time.monotonic() + 2
    while marked() and time.monotonic() < deadline:
        time.sleep(0.05)
if not keep:
    shutil.rmtree(root, ignore_errors=True)
""" % _MARKER


class DesktopError(RuntimeError):
    pass


def _log(message: str):
    print(f"[desktop {time.strftime('%H:%M:%S')}] {message}", file=sys.stderr, flush=True)


def wait_until(predicate, timeout: float, what: str, interval: float = 0.1):
    """Polls predicate() until it returns a true value, which it returns; raises after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise DesktopError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


class Recording:
    """parecord on the null sink's monitor, writing float32 stereo frames to a file.

    The null sink keeps a running clock while something records from it, so the
    file grows in real time with silence between sounds: a byte offset is a time.
    """

    BYTES_PER_FRAME = 4 * CHANNELS

    def __init__(self, desktop: "HeadlessDesktop", path: str):
        self.path = path
        self._file = open(path, "wb")
        self._process = desktop.launch(
            ["parecord", "-d", "nullsink.monitor", "--raw", "--format=float32le",
             f"--rate={SAMPLE_RATE}", f"--channels={CHANNELS}", "--latency-msec=20"],
            stdout=self._file, log_name="parecord")
        self._samples: array.array | None = None

    def position(self) -> float:
        """Seconds recorded so far: the time in the recording of "now", for marking events."""
        self._file.flush()
        return os.path.getsize(self.path) / self.BYTES_PER_FRAME / SAMPLE_RATE

    def stop(self) -> array.array:
        """Stops parecord (SIGINT, so it flushes) and returns the interleaved float32 samples."""
        if self._samples is None:
            if self._process.poll() is None:
                self._process.send_signal(signal.SIGINT)
                try:
                    self._process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    os.killpg(self._process.pid, signal.SIGKILL)
                    self._process.wait()
            self._file.close()
            self._samples = array.array("f")
            with open(self.path, "rb") as f:
                data = f.read()
            usable = len(data) - len(data) % self.BYTES_PER_FRAME
            self._samples.frombytes(data[:usable])
            if sys.byteorder != "little":
                self._samples.byteswap()
        return self._samples


class HeadlessDesktop:
    """A context manager: `with HeadlessDesktop() as desk:` gives a running private desktop.

    Attributes once entered: `root` (the temp folder), `display` (":N"),
    `bus_address`, `pulse_server`, `logs` (folder of each program's output).
    Set `keep=True` (or VARNELO_E2E_KEEP=1) to keep the folder after exit;
    `theme` ("Adwaita:dark") is the session's GTK_THEME.
    """

    def __init__(self, width: int = 1024, height: int = 600, panel: bool = True,
                 audio: bool = True, keep: bool | None = None, base_dir: str | None = None,
                 theme: str | None = None, sound_server: str | None = None):
        self.width = width
        # "pulseaudio", or "pipewire" (with WirePlumber and its pulse server,
        # as current GNOME and KDE desktops run); VARNELO_E2E_SOUND_SERVER
        # chooses for a whole run.
        self.sound_server = sound_server or os.environ.get("VARNELO_E2E_SOUND_SERVER", "pulseaudio")
        if self.sound_server not in ("pulseaudio", "pipewire"):
            raise DesktopError(f"no such sound server: {self.sound_server}")
        self._theme = theme
        self.height = height
        self._want_panel = panel
        self._want_audio = audio
        self.keep = keep if keep is not None else bool(os.environ.get("VARNELO_E2E_KEEP"))
        self._base_dir = base_dir
        self.root = ""
        self.logs = ""
        self.display = ""
        self.bus_address = ""
        self.pulse_server = ""
        self._env: dict[str, str] = {}
        self._processes: list[subprocess.Popen] = []
        self._bus_pid = 0
        self._panel: subprocess.Popen | None = None
        self._panel_baseline: list[list[tuple[int, int, int]]] | None = None
        self._recording: Recording | None = None
        self._reaper: subprocess.Popen | None = None

    # ----------------------------------------------------------------- life cycle

    def __enter__(self) -> "HeadlessDesktop":
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc_info):
        self.close()
        return False

    def _start(self):
        self.root = tempfile.mkdtemp(prefix="varnelo-e2e-", dir=self._base_dir)
        self._reaper = subprocess.Popen(
            [sys.executable, "-c", _REAPER, self.root, "1" if self.keep else "0"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, start_new_session=True,
            env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
        self.logs = os.path.join(self.root, "logs")
        home = os.path.join(self.root, "home")
        runtime = os.path.join(self.root, "runtime")
        for folder in (self.logs, home, runtime):
            os.makedirs(folder)
        os.chmod(runtime, 0o700)
        xdg = {
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
        }
        for folder in xdg.values():
            os.makedirs(folder, exist_ok=True)

        # Only what a program needs to run; nothing of the caller's session
        # (DISPLAY, WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS, PULSE_SERVER ...)
        # leaks through.
        keep_vars = ("PATH", "LANG", "LC_ALL", "TZ", "TERM", "USER", "LOGNAME", "SHELL",
                     "LD_LIBRARY_PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")
        self._env = {k: os.environ[k] for k in keep_vars if k in os.environ}
        self._env.setdefault("PATH", "/usr/local/bin:/usr/bin:/bin")
        self._env.update(xdg)
        self._env.update({
            "HOME": home,
            "XDG_RUNTIME_DIR": runtime,
            "XDG_DATA_DIRS": "/usr/local/share:/usr/share",
            "XDG_CONFIG_DIRS": "/etc/xdg",
            "XDG_SESSION_TYPE": "x11",
            "XDG_CURRENT_DESKTOP": "XFCE",
            "NO_AT_BRIDGE": "1",  # no accessibility bus: it would be a stray daemon
            "GTK_A11Y": "none",
            _MARKER: self.root,
        })
        self._env.update(self._session_env())
        if self._theme:
            # GTK_THEME, the whole session's (the panel's and the program's).
            self._env["GTK_THEME"] = self._theme

        self._start_x()
        self._start_bus()
        if self._want_audio:
            if self.sound_server == "pipewire":
                self._start_pipewire()
            else:
                self._start_pulse()
        if self._want_panel:
            self._start_panel()

    def _session_env(self) -> dict[str, str]:
        """What the desktop's own session adds to every program's environment;
        a desktop other than Xfce says who it is here (XDG_CURRENT_DESKTOP ...)."""
        return {}

    def close(self):
        """Ends every process of this desktop and removes its folder (unless kept). Safe to call twice."""
        if self._recording is not None:
            try:
                self._recording.stop()
            except Exception as error:  # teardown goes on whatever happens
                _log(f"stopping the recorder: {error}")
        for process in reversed(self._processes):
            self._end_group(process.pid, process)
        self._processes.clear()
        if self._bus_pid:
            self._end_group(self._bus_pid, None)
            self._bus_pid = 0
        self._sweep_marked_processes()
        if self._reaper is not None:
            self._reaper.stdin.close()  # it finds nothing left to end
            try:
                self._reaper.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._reaper.kill()
            self._reaper = None
        if self.root and os.path.isdir(self.root):
            if self.keep:
                _log(f"kept {self.root}")
            else:
                shutil.rmtree(self.root, ignore_errors=True)
        self.root = ""

    @staticmethod
    def _end_group(pid: int, process: subprocess.Popen | None):
        """SIGTERM to the process group, then SIGKILL after a grace period."""
        def alive() -> bool:
            if process is not None:
                return process.poll() is None
            try:
                os.kill(pid, 0)
                return True
            except ProcessLookupError:
                return False

        for sig, grace in ((signal.SIGTERM, 3.0), (signal.SIGKILL, 2.0)):
            try:
                os.killpg(pid, sig)
            except (ProcessLookupError, PermissionError):
                try:
                    os.kill(pid, sig)
                except (ProcessLookupError, PermissionError):
                    pass
            deadline = time.monotonic() + grace
            while alive() and time.monotonic() < deadline:
                time.sleep(0.05)
            if not alive():
                break
        if process is not None:
            try:
                process.wait(timeout=1)
            except subprocess.TimeoutExpired:
                pass

    def _marked_pids(self) -> list[int]:
        """Processes whose environment carries this desktop's marker."""
        return self._marked_pids_for(self.root)

    @staticmethod
    def _marked_pids_for(root: str) -> list[int]:
        marker = f"{_MARKER}={root}".encode()
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if marker in f.read().split(b"\0"):
                        found.append(int(entry))
            except OSError:
                continue
        return found

    def _sweep_marked_processes(self):
        if not self.root:
            return
        for sig in (signal.SIGTERM, signal.SIGKILL):
            pids = self._marked_pids()
            if not pids:
                return
            for pid in pids:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + 2.0
            while self._marked_pids() and time.monotonic() < deadline:
                time.sleep(0.05)
        left = self._marked_pids()
        if left:
            _log(f"processes still alive after SIGKILL: {left}")

    # ----------------------------------------------------------------- the parts

    def _start_x(self):
        read_end, write_end = os.pipe()
        try:
            xvfb = self.launch(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{self.width}x{self.height}x24",
                 "-nolisten", "tcp"],
                pass_fds=(write_end,), log_name="xvfb", with_env=self._env)
        finally:
            os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()  # Xvfb writes it once it accepts clients
        if not number.isdigit():
            raise DesktopError(f"Xvfb gave no display number (exit status {xvfb.poll()}); see {self.logs}/xvfb.log")
        self.display = f":{number}"
        self._env["DISPLAY"] = self.display
        _log(f"Xvfb on {self.display}")

    def _start_bus(self):
        # The daemon forks; the services it activates (xfconfd for the panel)
        # inherit this environment, with the private HOME and XDG folders.
        address = f"unix:path={self._env['XDG_RUNTIME_DIR']}/bus"
        result = subprocess.run(
            ["dbus-daemon", "--session", "--fork", "--nopidfile", f"--address={address}",
             "--print-address=1", "--print-pid=1"],
            env=self._env, capture_output=True, text=True, timeout=20, start_new_session=True)
        lines = result.stdout.split()
        if result.returncode != 0 or len(lines) < 2:
            raise DesktopError(f"dbus-daemon failed: {result.stderr.strip()}")
        self.bus_address, self._bus_pid = lines[0], int(lines[1])
        self._env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        _log(f"session bus {self.bus_address} (pid {self._bus_pid})")

    def _start_pulse(self):
        runtime = self._env["XDG_RUNTIME_DIR"]
        self.pulse_server = f"unix:{runtime}/pulse/native"
        self.launch(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--log-target=stderr", "--disallow-exit",
             "-L", f"module-null-sink sink_name=nullsink rate={SAMPLE_RATE} channels={CHANNELS}",
             "-L", "module-native-protocol-unix auth-anonymous=1"],
            log_name="pulseaudio")
        self._env["PULSE_SERVER"] = self.pulse_server
        wait_until(lambda: self._run(["pactl", "info"], check=False).returncode == 0, 20, "PulseAudio")
        self._run(["pactl", "set-default-sink", "nullsink"])
        _log(f"PulseAudio on {self.pulse_server}")

    def _start_pipewire(self):
        runtime = self._env["XDG_RUNTIME_DIR"]
        self.pulse_server = f"unix:{runtime}/pulse/native"
        self.launch(["pipewire"], log_name="pipewire")
        wait_until(lambda: os.path.exists(os.path.join(runtime, "pipewire-0")), 20, "PipeWire")
        self.launch(["wireplumber"], log_name="wireplumber")
        self.launch(["pipewire-pulse"], log_name="pipewire-pulse")
        self._env["PULSE_SERVER"] = self.pulse_server
        wait_until(lambda: self._run(["pactl", "info"], check=False).returncode == 0, 20,
                   "PipeWire's pulse server")
        self._run(["pactl", "load-module", "module-null-sink", "sink_name=nullsink",
                   f"rate={SAMPLE_RATE}", f"channels={CHANNELS}"])
        wait_until(lambda: "nullsink" in self._run(["pactl", "list", "short", "sinks"], check=False).stdout,
                   20, "the null sink")

        def default_is_null() -> bool:
            self._run(["pactl", "set-default-sink", "nullsink"], check=False)
            return "Default Sink: nullsink" in self._run(["pactl", "info"], check=False).stdout

        wait_until(default_is_null, 20, "the null sink as the default")
        _log(f"PipeWire on {self.pulse_server}")

    def sound_server_pids(self) -> list[int]:
        """The sound server's own processes, for measuring what it costs."""
        names = {"pulseaudio": ("pulseaudio",),
                 "pipewire": ("pipewire", "pipewire-pulse", "wireplumber")}[self.sound_server]
        return [p.pid for p in self._processes
                if p.poll() is None and os.path.basename(str(p.args[0])) in names]

    def _start_panel(self):
        channel_dir = os.path.join(self._env["XDG_CONFIG_HOME"], "xfce4", "xfconf", "xfce-perchannel-xml")
        os.makedirs(channel_dir, exist_ok=True)
        with open(os.path.join(channel_dir, "xfce4-panel.xml"), "w") as f:
            f.write(_PANEL_CHANNEL.format(size=PANEL_SIZE))
        self._panel = self.launch(["xfce4-panel", "--disable-wm-check"], log_name="xfce4-panel")
        wait_until(lambda: self.name_has_owner(WATCHER_NAME) or self._panel_died(), 30,
                   f"{WATCHER_NAME} on the bus")
        self._panel_died()
        # The watcher appears before the panel is drawn; wait until the strip
        # stops changing so later comparisons start from the finished panel.
        self._panel_baseline = self._wait_for_stable_panel()
        _log("xfce4-panel is up and owns the watcher")

    def _panel_died(self) -> bool:
        if self._panel is not None and self._panel.poll() is not None:
            raise DesktopError(f"xfce4-panel exited with status {self._panel.returncode}; "
                               f"see {self.logs}/xfce4-panel.log")
        return False

    def _wait_for_stable_panel(self):
        previous = None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            strip = self.panel_pixels()
            if strip == previous and any(len(set(row)) > 1 or row[0] != (0, 0, 0) for row in strip):
                return strip
            previous = strip
            time.sleep(0.5)
        raise DesktopError("the panel was not drawn within 20 s")

    # ----------------------------------------------------------------- programs

    def env(self, extra: dict[str, str] | None = None) -> dict[str, str]:
        """A copy of the environment for a program that runs inside this desktop."""
        result = dict(self._env)
        if extra:
            result.update(extra)
        return result

    def launch(self, cmd: Sequence[str], env: dict[str, str] | None = None, log_name: str | None = None,
               stdout=None, with_env: dict[str, str] | None = None, **popen_args) -> subprocess.Popen:
        """Starts cmd in its own process group inside the desktop and returns its Popen.

        env adds to the desktop's environment. Output goes to logs/<log_name>.log
        (default: the program's name) unless stdout is given. The process is
        ended at teardown if it is still running.
        """
        name = log_name or os.path.basename(cmd[0])
        log_path = os.path.join(self.logs, f"{name}.log")
        log = open(log_path, "ab")
        try:
            process = subprocess.Popen(
                list(cmd), env=with_env if with_env is not None else self.env(env),
                stdin=subprocess.DEVNULL, stdout=stdout if stdout is not None else log, stderr=log,
                start_new_session=True, **popen_args)
        finally:
            log.close()
        self._processes.append(process)
        return process

    def log_text(self, name: str) -> str:
        """What the program launched with log_name (or named) name has written so far."""
        try:
            with open(os.path.join(self.logs, f"{name}.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def _run(self, cmd: Sequence[str], check: bool = True, timeout: float = 20) -> subprocess.CompletedProcess:
        result = subprocess.run(list(cmd), env=self._env, capture_output=True, text=True, timeout=timeout,
                                stdin=subprocess.DEVNULL)
        if check and result.returncode != 0:
            raise DesktopError(f"{' '.join(cmd)} failed ({result.returncode}): {result.stderr.strip()}")
        return result

    def run(self, cmd: Sequence[str], check: bool = True, timeout: float = 20) -> subprocess.CompletedProcess:
        """Runs a short command inside the desktop and returns its completed process (text output)."""
        return self._run(cmd, check=check, timeout=timeout)

    # ----------------------------------------------------------------- keys, mouse, pictures

    def type_keys(self, count: int, rate: float = 8.0, key: str = "a", wait: bool = True):
        """Presses and releases key count times, rate presses per second, through XTEST.

        XTEST events are what a real keyboard produces for the server: raw
        input listeners see them (xdotool's --window mode would not be seen).
        With wait (the default) it returns when the last key is up; without,
        it returns the running xdotool's Popen at once, so the test can watch
        the app while the keys go in.
        """
        delay_ms = max(1, int(round(1000.0 / rate)))
        cmd = ["xdotool", "key", "--delay", str(delay_ms)] + [key] * max(0, count)
        if not wait:
            return self.launch(cmd, log_name="xdotool")
        if count > 0:
            self._run(cmd, timeout=30 + count * delay_ms / 1000.0)
        return None

    def press_keys(self, *keys: str):
        """Presses keys one after the other (xdotool names: "Down", "Return", "ctrl+q" ...).

        For moving through an open menu; the app counts these as typing too.
        """
        self._run(["xdotool", "key", "--delay", "150"] + list(keys))

    def windows(self, class_name: str) -> list[int]:
        """Ids of the X windows whose class is class_name (e.g. "xfce4-panel")."""
        result = self._run(["xdotool", "search", "--class", class_name], check=False)
        return [int(w) for w in result.stdout.split()]

    def click(self, x: int, y: int, button: int = 1):
        """Moves the pointer to (x, y) and clicks button there."""
        self._run(["xdotool", "mousemove", str(x), str(y), "click", str(button)])

    def press_escape(self):
        self._run(["xdotool", "key", "Escape"])

    def screenshot(self, path: str, crop: tuple[int, int, int, int] | None = None) -> str:
        """Saves the screen (or crop = (x, y, width, height) of it) as an image file; returns path."""
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        cmd = ["import", "-silent", "-window", "root"]
        if crop is not None:
            x, y, w, h = crop
            cmd += ["-crop", f"{w}x{h}+{x}+{y}", "+repage"]
        self._run(cmd + [path], timeout=30)
        return path

    def pixels(self, x: int, y: int, width: int, height: int) -> list[list[tuple[int, int, int]]]:
        """The screen's pixels in a rectangle, as rows of (r, g, b)."""
        result = subprocess.run(
            ["import", "-silent", "-window", "root", "-crop", f"{width}x{height}+{x}+{y}", "+repage",
             "-depth", "8", "ppm:-"],
            env=self._env, capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
        if result.returncode != 0:
            raise DesktopError(f"import failed: {result.stderr.decode(errors='replace').strip()}")
        return _parse_ppm(result.stdout)

    def panel_pixels(self):
        return self.pixels(0, 0, self.width, PANEL_SIZE)

    def tray_icon_positions(self) -> list[tuple[int, int]]:
        """Screen centres of the icons drawn into the panel since it started, left to right.

        Found by comparing the panel's pixels with how it looked when it came
        up empty, so it needs no knowledge of the theme: each run of columns
        that changed is one icon.
        """
        if self._panel_baseline is None:
            raise DesktopError("the desktop has no panel")
        now = self.panel_pixels()
        changed = [any(now[y][x] != self._panel_baseline[y][x] for y in range(len(now)))
                   for x in range(len(now[0]))]
        runs, start = [], None
        for x, is_changed in enumerate(changed + [False]):
            if is_changed and start is None:
                start = x
            elif not is_changed and start is not None:
                runs.append((start, x - 1))
                start = None
        # Two runs a few pixels apart belong to one icon with a hole in its shape.
        merged: list[list[int]] = []
        for first, last in runs:
            if merged and first - merged[-1][1] <= 4:
                merged[-1][1] = last
            else:
                merged.append([first, last])
        return [((first + last) // 2, PANEL_SIZE // 2) for first, last in merged]

    def wait_for_tray_icon(self, timeout: float = 10.0, index: int = 0) -> tuple[int, int]:
        """Waits until at least index + 1 icons are drawn and returns the centre of that one."""
        def found():
            icons = self.tray_icon_positions()
            return icons[index] if len(icons) > index else None
        return wait_until(found, timeout, "a tray icon in the panel", interval=0.3)

    def open_tray_menu(self, index: int = 0, timeout: float = 10.0) -> tuple[int, int]:
        """Clicks the index-th tray icon, waits until its menu is drawn and returns where it clicked."""
        x, y = self.wait_for_tray_icon(timeout, index)
        below = (0, PANEL_SIZE, self.width, min(self.height - PANEL_SIZE, 300))
        before = self.pixels(*below)
        self.click(x, y)
        wait_until(lambda: self.pixels(*below) != before, timeout, "the tray menu to open", interval=0.2)
        time.sleep(0.3)  # let the menu finish drawing
        return x, y

    # ----------------------------------------------------------------- the bus

    def gdbus_call(self, dest: str, path: str, method: str, *args: str, timeout: float = 10):
        """Calls a method with gdbus and returns the reply parsed into Python values (a tuple)."""
        result = self._run(["gdbus", "call", "--session", "--dest", dest, "--object-path", path,
                            "--method", method, "--timeout", str(int(timeout)), "--"] + list(args),
                           timeout=timeout + 5)
        return gvariant.parse(result.stdout)

    def name_has_owner(self, name: str) -> bool:
        reply = self.gdbus_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus.NameHasOwner", name)
        return bool(reply[0])

    def bus_names(self) -> list[str]:
        return list(self.gdbus_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus.ListNames")[0])

    def get_property(self, dest: str, path: str, interface: str, name: str):
        return self.gdbus_call(dest, path, "org.freedesktop.DBus.Properties.Get", interface, name)[0]

    def get_all_properties(self, dest: str, path: str, interface: str) -> dict:
        return self.gdbus_call(dest, path, "org.freedesktop.DBus.Properties.GetAll", interface)[0]

    def registered_items(self) -> list[str]:
        """The watcher's RegisteredStatusNotifierItems: one "bus-name/object/path" string per item."""
        return list(self.get_property(WATCHER_NAME, WATCHER_PATH, WATCHER_NAME,
                                      "RegisteredStatusNotifierItems"))

    def wait_for_items(self, predicate=bool, timeout: float = 15.0) -> list[str]:
        """Waits until predicate(registered_items()) holds and returns the items."""
        result: list[list[str]] = []

        def check():
            items = self.registered_items()
            if predicate(items):
                result.append(items)
                return True
            return False

        wait_until(check, timeout, "the watcher's items", interval=0.2)
        return result[0]

    def item_properties(self, item: str) -> dict:
        """All org.kde.StatusNotifierItem properties of one registered item (Title, Menu, ...)."""
        bus_name, path = split_item(item)
        return self.get_all_properties(bus_name, path, ITEM_INTERFACE)

    def menu_layout(self, bus_name: str, path: str) -> dict:
        """The whole dbusmenu tree: {"id": int, "properties": dict, "children": [same]}."""
        reply = self.gdbus_call(bus_name, path, f"{MENU_INTERFACE}.GetLayout", "0", "-1", "[]")
        return _menu_node(reply[1])

    def watch_signals(self, bus_name: str) -> "SignalWatch":
        """Starts recording the signals that bus_name sends (until the desktop closes)."""
        return SignalWatch(self, bus_name)

    def click_menu_item(self, bus_name: str, path: str, item_id: int) -> bool:
        """Sends the dbusmenu "clicked" event to one entry, as a panel does when it is chosen.

        True when the menu answered; False when its owner left the bus while
        handling the click without answering, as a program that quits on the
        spot does (check its exit with the Popen). Other errors raise.
        """
        try:
            self.gdbus_call(bus_name, path, f"{MENU_INTERFACE}.Event", str(item_id), "clicked",
                            "<int32 0>", "uint32 0")
            return True
        except DesktopError as error:
            if "NoReply" in str(error) and "disconnected" in str(error):
                return False
            raise

    # ----------------------------------------------------------------- sound

    def start_recording(self, settle: float = 2.2) -> Recording:
        """Starts recording the null sink; returns once the sink is awake (settle seconds).

        An idle null sink sleeps with a two-second latency; a 20 ms recorder
        wakes it, but only sounds played after that are captured promptly.
        """
        if not self.pulse_server:
            raise DesktopError("the desktop has no sound server")
        if self._recording is not None:
            raise DesktopError("a recording is already running")
        self._recording = Recording(self, os.path.join(self.root, "recording.raw"))
        wait_until(lambda: self._recording.position() > 0.1, 10, "the recorder's first samples")
        time.sleep(settle)
        return self._recording

    def stop_recording(self) -> array.array:
        """Stops the running recording and returns its interleaved float32 stereo samples."""
        if self._recording is None:
            raise DesktopError("no recording is running")
        samples = self._recording.stop()
        self._recording = None
        return samples

    def play_file(self, path: str, timeout: float = 30):
        """Plays a sound file into the default (null) sink and waits until it has played."""
        self._run(["paplay", path], timeout=timeout)


class SignalWatch:
    """`gdbus monitor` on one bus name, its output kept in a file."""

    def __init__(self, desktop: HeadlessDesktop, bus_name: str):
        self._path = os.path.join(desktop.root, f"signals-{len(desktop._processes)}.txt")
        with open(self._path, "wb") as out:
            self._process = desktop.launch(["gdbus", "monitor", "--session", "--dest", bus_name],
                                           stdout=out, log_name="gdbus-monitor")
        # gdbus prints a first line once its match rule is in place.
        wait_until(lambda: os.path.getsize(self._path) > 0, 10, f"gdbus monitor on {bus_name}")

    def signals(self, member: str | None = None) -> list[tuple[str, str, tuple]]:
        """The signals seen so far: (object path, "interface.Member", arguments), oldest first;
        only those whose member is member when given."""
        found = []
        with open(self._path, errors="replace") as f:
            for line in f:
                path, sep, rest = line.partition(": ")
                if not sep or not path.startswith("/"):
                    continue
                name, _, args = rest.strip().partition(" ")
                if member is not None and name.rsplit(".", 1)[-1] != member:
                    continue
                try:
                    parsed = gvariant.parse(args) if args else ()
                except gvariant.GVariantSyntaxError:
                    parsed = (args,)
                found.append((path, name, parsed))
        return found

    def stop(self):
        if self._process.poll() is None:
            self._process.terminate()
            self._process.wait(timeout=5)


def split_item(item: str) -> tuple[str, str]:
    """Splits a watcher entry "name/path" into (bus name, object path); a bare name gets the usual path."""
    slash = item.find("/")
    if slash < 0:
        return item, "/StatusNotifierItem"
    return item[:slash], item[slash:]


def _menu_node(raw) -> dict:
    item_id, properties, children = raw
    return {"id": item_id, "properties": dict(properties), "children": [_menu_node(c) for c in children]}


def plain_label(label: str) -> str:
    """A menu label as the panel shows it: "_" marks a mnemonic and is dropped, "__" is one "_"."""
    out, i = [], 0
    while i < len(label):
        if label[i] == "_":
            if label[i + 1:i + 2] == "_":
                out.append("_")
                i += 2
                continue
            i += 1
            continue
        out.append(label[i])
        i += 1
    return "".join(out)


def find_menu_items(node: dict, label: str | None = None, **properties) -> list[dict]:
    """Every entry under node (depth first) whose shown label (see plain_label) is label and
    whose properties equal the given ones (use toggle_type= for "toggle-type")."""
    wanted = {k.replace("_", "-"): v for k, v in properties.items()}
    found = []

    def visit(n):
        props = n["properties"]
        ok = label is None or plain_label(props.get("label", "")) == label
        ok = ok and all(props.get(k) == v for k, v in wanted.items())
        if ok and n is not node:
            found.append(n)
        for child in n["children"]:
            visit(child)

    visit(node)
    return found


def checked_labels(node: dict) -> list[str]:
    """The shown labels of the entries under `node` that carry a check mark, depth first."""
    return [plain_label(i["properties"].get("label", "")) for i in find_menu_items(node)
            if i["properties"].get("toggle-state", 0) == 1]


def menu_labels(node: dict) -> list:
    """The menu as nested shown labels: an entry is its label, a submenu (label, [children]),
    a separator "---"; hidden entries are left out."""
    result = []
    for child in node["children"]:
        props = child["properties"]
        if props.get("visible", True) is False:
            continue
        name = "---" if props.get("type") == "separator" else plain_label(props.get("label", ""))
        result.append((name, menu_labels(child)) if child["children"] else name)
    return result


def _parse_ppm(data: bytes) -> list[list[tuple[int, int, int]]]:
    # P6 header: magic, width, height, maxval, each separated by whitespace.
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    if fields[0] != b"P6" or int(fields[3]) != 255:
        raise DesktopError("import did not give an 8-bit PPM")
    width, height = int(fields[1]), int(fields[2])
    pixels = data[pos + 1:pos + 1 + width * height * 3]
    return [[tuple(pixels[(y * width + x) * 3:(y * width + x) * 3 + 3]) for x in range(width)]
            for y in range(height)]


def image_standard_deviation(path: str) -> float:
    """ImageMagick's standard deviation of an image's pixels, 0 (one flat colour) to 1."""
    convert = "/usr/bin/convert" if os.path.exists("/usr/bin/convert") else "convert"
    result = subprocess.run([convert, path, "-format", "%[fx:standard_deviation]", "info:"],
                            capture_output=True, text=True, timeout=30)
    if result.returncode != 0:
        raise DesktopError(f"convert failed: {result.stderr.strip()}")
    return float(result.stdout.strip())

