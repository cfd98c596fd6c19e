# SPDX-License-Identifier: GPL-3.0-or-later
"""A private, throwaway Wayland session for end-to-end tests.

`HeadlessWayland` is `HeadlessDesktop` on Wayland: sway on its headless
backend (no outputs, no input devices, software rendering) with waybar as
the panel, whose tray module is both the StatusNotifierWatcher and the host,
its own session bus and runtime folder, and grim for screenshots. There is
no X display and no sound server.

sway refuses to run as root, so when the test runs as root every program of
the session (the bus, sway, waybar and whatever the test launches) runs as
the unprivileged user "nobody" through setpriv, with no supplementary
groups. Teardown is the desktop's own: every process carries the session's
marker, and root ends them whoever they run as.
"""

from __future__ import annotations

import glob
import os
import pwd
import subprocess
import sys
import tempfile
import time
from typing import Sequence

from .desktop import (_MARKER, _REAPER, WATCHER_NAME, DesktopError, HeadlessDesktop, _log,
                      _parse_ppm, wait_until)

BAR_HEIGHT = 32

_SWAY_CONFIG = """\
output HEADLESS-1 resolution {width}x{height} bg #3c4a5a solid_color
default_border none
exec waybar -c {root}/config/waybar.json -s {root}/config/waybar.css
"""

_WAYBAR_CONFIG = """\
{{"layer": "top", "position": "top", "height": {height},
  "modules-left": ["tray"],
  "tray": {{"icon-size": 24, "spacing": 6}}}}
"""

# waybar's usual look: a dark bar.
_WAYBAR_STYLE = """\
* { font-family: sans-serif; font-size: 13px; border: none; border-radius: 0; }
window#waybar { background: #2b303b; color: #ffffff; }
#tray { padding: 0 8px; }
"""


class HeadlessWayland(HeadlessDesktop):
    """A context manager: `with HeadlessWayland() as session:` gives a running sway + waybar.

    Attributes once entered: `root`, `wayland_display` ("wayland-N"),
    `bus_address`, `logs`. Programs started with `launch` run inside it (as
    the session's user) with no DISPLAY and no sound server.
    """

    def __init__(self, width: int = 800, height: int = 240, keep: bool | None = None,
                 dark_theme: bool = True):
        super().__init__(width=width, height=height, panel=True, audio=False, keep=keep)
        self.wayland_display = ""
        self._dark_theme = dark_theme
        self._user: pwd.struct_passwd | None = pwd.getpwnam("nobody") if os.geteuid() == 0 else None

    # ----------------------------------------------------------------- life cycle

    def _start(self):
        self.root = tempfile.mkdtemp(prefix="varnelo-wayland-")
        os.chmod(self.root, 0o755)
        self._reaper = subprocess.Popen(
            [sys.executable, "-c", _REAPER, self.root, "1" if self.keep else "0"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, start_new_session=True,
            env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
        self.logs = os.path.join(self.root, "logs")
        home = os.path.join(self.root, "home")
        runtime = os.path.join(self.root, "runtime")
        config = os.path.join(self.root, "config")
        for folder in (self.logs, home, runtime, config):
            os.makedirs(folder)
        os.chmod(runtime, 0o700)
        with open(os.path.join(config, "sway.conf"), "w") as f:
            f.write(_SWAY_CONFIG.format(width=self.width, height=self.height, root=self.root))
        with open(os.path.join(config, "waybar.json"), "w") as f:
            f.write(_WAYBAR_CONFIG.format(height=BAR_HEIGHT))
        with open(os.path.join(config, "waybar.css"), "w") as f:
            f.write(_WAYBAR_STYLE)
        if self._user is not None:
            for folder in (home, runtime):
                os.chown(folder, self._user.pw_uid, self._user.pw_gid)

        keep_vars = ("PATH", "LANG", "LC_ALL", "TZ", "LD_LIBRARY_PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS")
        self._env = {k: os.environ[k] for k in keep_vars if k in os.environ}
        self._env.setdefault("PATH", "/usr/local/bin:/usr/bin:/bin")
        self._env.update({
            "HOME": home,
            "USER": self._user.pw_name if self._user else os.environ.get("USER", ""),
            "XDG_RUNTIME_DIR": runtime,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_DIRS": "/usr/local/share:/usr/share",
            "XDG_SESSION_TYPE": "wayland",
            "XDG_CURRENT_DESKTOP": "sway",
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
            "WLR_BACKENDS": "headless",
            "WLR_LIBINPUT_NO_DEVICES": "1",
            "WLR_RENDERER": "pixman",
            _MARKER: self.root,
        })
        if self._dark_theme:
            # The session's theme says its panels are dark, as waybar's is.
            self._env["GTK_THEME"] = "Adwaita:dark"

        self._start_bus()
        self._panel = self.launch(["sway", "-c", os.path.join(config, "sway.conf")], log_name="sway")
        self.wayland_display = os.path.basename(wait_until(self._wayland_socket, 20, "sway's socket"))
        self._env["WAYLAND_DISPLAY"] = self.wayland_display
        wait_until(lambda: self._panel_died() or self.name_has_owner(WATCHER_NAME), 30,
                   f"{WATCHER_NAME} (waybar's tray) on the bus")
        self._panel_baseline = self._wait_for_stable_panel()
        _log(f"sway on {self.wayland_display} with waybar, as {self._env['USER']}")

    def _wayland_socket(self) -> str | None:
        self._panel_died()
        found = [p for p in glob.glob(os.path.join(self._env["XDG_RUNTIME_DIR"], "wayland-*"))
                 if not p.endswith(".lock")]
        return found[0] if found else None

    def _panel_died(self) -> bool:
        if self._panel is not None and self._panel.poll() is not None:
            raise DesktopError(f"sway exited with status {self._panel.returncode}; see {self.logs}/sway.log")
        return False

    def _start_bus(self):
        address = f"unix:path={self._env['XDG_RUNTIME_DIR']}/bus"
        result = subprocess.run(
            self._as_user(["dbus-daemon", "--session", "--fork", "--nopidfile", f"--address={address}",
                           "--print-address=1", "--print-pid=1"]),
            env=self._env, capture_output=True, text=True, timeout=20, start_new_session=True)
        lines = result.stdout.split()
        if result.returncode != 0 or len(lines) < 2:
            raise DesktopError(f"dbus-daemon failed: {result.stderr.strip()}")
        self.bus_address, self._bus_pid = lines[0], int(lines[1])
        self._env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address

    # ----------------------------------------------------------------- programs

    def _as_user(self, cmd: Sequence[str]) -> list[str]:
        if self._user is None:
            return list(cmd)
        return ["setpriv", f"--reuid={self._user.pw_uid}", f"--regid={self._user.pw_gid}",
                "--clear-groups", "--"] + list(cmd)

    def launch(self, cmd: Sequence[str], env: dict[str, str] | None = None, log_name: str | None = None,
               stdout=None, with_env: dict[str, str] | None = None, **popen_args) -> subprocess.Popen:
        return super().launch(self._as_user(cmd), env=env, log_name=log_name or os.path.basename(cmd[0]),
                              stdout=stdout, with_env=with_env, **popen_args)

    def _run(self, cmd: Sequence[str], check: bool = True, timeout: float = 20) -> subprocess.CompletedProcess:
        return super()._run(self._as_user(cmd), check=check, timeout=timeout)

    def launch_beside(self, cmd: Sequence[str], env: dict[str, str] | None = None,
                      log_name: str | None = None) -> subprocess.Popen:
        """Starts cmd as the test's own user (root in CI), beside the session
        rather than in it: a system service that the session's programs talk
        to. Its environment is the session's; it is ended at teardown."""
        return super().launch(cmd, env=env, log_name=log_name or os.path.basename(cmd[0]))

    @property
    def uid(self) -> int:
        """The user the session's programs run as."""
        return self._user.pw_uid if self._user is not None else os.getuid()

    # ----------------------------------------------------------------- pictures

    def _grim(self, args: list[str]) -> bytes:
        result = subprocess.run(self._as_user(["grim"] + args), env=self._env, capture_output=True,
                                timeout=30, stdin=subprocess.DEVNULL)
        if result.returncode != 0:
            raise DesktopError(f"grim failed: {result.stderr.decode(errors='replace').strip()}")
        return result.stdout

    def pixels(self, x: int, y: int, width: int, height: int) -> list[list[tuple[int, int, int]]]:
        return _parse_ppm(self._grim(["-t", "ppm", "-g", f"{x},{y} {width}x{height}", "-"]))

    def panel_pixels(self):
        return self.pixels(0, 0, self.width, BAR_HEIGHT)

    def screenshot(self, path: str, crop: tuple[int, int, int, int] | None = None) -> str:
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        args = ["-t", "png"]
        if crop is not None:
            x, y, w, h = crop
            args += ["-g", f"{x},{y} {w}x{h}"]
        with open(path, "wb") as f:
            f.write(self._grim(args + ["-"]))
        return path
