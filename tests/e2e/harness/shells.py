# SPDX-License-Identifier: GPL-3.0-or-later
"""GNOME Shell and KDE Plasma as private, throwaway desktops for end-to-end tests.

`HeadlessGnome` and `HeadlessPlasma` are `HeadlessDesktop` with a whole
desktop shell where xfce4-panel stood: the same Xvfb display, session bus,
sound server with its null sink, environment marker and teardown, and the
same members (launch, env, run, screenshot, pixels, type_keys, the bus and
item helpers), plus what a shell adds: where its panel is on the screen,
where a tray item is drawn in it, its menus found by their pixels, a
stand-in system bus, and, for Plasma, its colour scheme and settings portal.

    with HeadlessGnome() as desk:             # gnome-shell --x11, AppIndicator extension on
    with HeadlessGnome(extension=False):      # the same shell with no tray host at all
    with HeadlessPlasma(colour_scheme="BreezeDark") as desk:
        desk.settle_panel()                   # the panel as it is without the item
        app = desk.launch([varnelo])
        first, last = desk.wait_for_item_drawn()
        box = desk.open_tray_menu()           # (x, y, w, h) of the menu on the screen

Both come up on events (a name on the bus, the panel's window), and poll
the screen only for what a shell never announces: that it has finished
drawing.
"""

from __future__ import annotations

import os
import re
import subprocess
import time

from .desktop import WATCHER_NAME, DesktopError, HeadlessDesktop, _log, wait_until

NOTIFICATIONS_NAME = "org.freedesktop.Notifications"
PORTAL_NAME = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
GNOME_SHELL_NAME = "org.gnome.Shell"
GNOME_EXTENSION = "ubuntu-appindicators@ubuntu.com"

# GNOME Shell 43's top bar at scale 1.
GNOME_BAR_HEIGHT = 32

# What the settings portal's org.freedesktop.appearance color-scheme says.
PREFERS_DARK, PREFERS_LIGHT = 1, 2

# A menu is the only thing that changes this much of the screen at once; a
# tooltip or a button's hover shade is far smaller.
_MENU_MIN_SIDE = 100


def luminance(colour: tuple[int, int, int]) -> float:
    """Relative brightness of an sRGB colour, 0 (black) to 255 (white)."""
    r, g, b = colour
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def runs(flags: list[bool], merge: int = 0) -> list[tuple[int, int]]:
    """(first, last) of each run of true entries; runs at most `merge` entries apart are one."""
    found: list[list[int]] = []
    for i, flag in enumerate(flags):
        if not flag:
            continue
        if found and i - found[-1][1] <= merge + 1:
            found[-1][1] = i
        else:
            found.append([i, i])
    return [(a, b) for a, b in found]


class ShellDesktop(HeadlessDesktop):
    """What both shells share; use HeadlessGnome or HeadlessPlasma.

    `bar` is the panel's strip on the screen, (x, y, width, height), once
    the shell is up; `settle_panel()` keeps a picture of it without the
    item, which `item_extent()` compares with to find the item.
    """

    # A key that types no text: a shell that searches as one types at its
    # desktop (Plasma opens KRunner) stays as it is, and Varnelo counts it
    # like any key that is not a modifier.
    typing_key = "Right"

    def __init__(self, width: int = 1280, height: int = 800, **options):
        super().__init__(width=width, height=height, panel=True, **options)
        self.bar = (0, 0, 0, 0)

    def _session_env(self) -> dict[str, str]:
        # The shells' daemons ask the system bus for power, network and
        # login sessions, and gnome-shell gives up without one: a second
        # private daemon stands in, so nothing reaches the machine's own.
        runtime = self._env["XDG_RUNTIME_DIR"]
        return {"DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={runtime}/system_bus",
                "XDG_SESSION_TYPE": "x11"}

    def _start_system_bus(self):
        address = self._env["DBUS_SYSTEM_BUS_ADDRESS"]
        result = subprocess.run(
            ["dbus-daemon", "--session", "--fork", "--nopidfile", f"--address={address}",
             "--print-pid=1"],
            env=self._env, capture_output=True, text=True, timeout=20, start_new_session=True)
        if result.returncode != 0 or not result.stdout.strip():
            raise DesktopError(f"the stand-in system bus failed: {result.stderr.strip()}")
        # It carries the marker: teardown ends it with the rest.
        _log(f"stand-in system bus {address} (pid {result.stdout.split()[0]})")

    def _shell_died(self, name: str) -> bool:
        if self._panel is not None and self._panel.poll() is not None:
            raise DesktopError(f"{name} exited with status {self._panel.returncode}; "
                               f"see {self.logs}/{name}.log")
        return False

    def _panel_died(self) -> bool:
        return self._shell_died(os.path.basename(str(self._panel.args[0])) if self._panel else "the shell")

    # ----------------------------------------------------------------- keys and pointer

    def type_keys(self, count: int, rate: float = 8.0, key: str | None = None, wait: bool = True):
        return super().type_keys(count, rate=rate, key=key or self.typing_key, wait=wait)

    def park_pointer(self):
        """Moves the pointer to the middle of the screen, away from the panel, its
        hover shades and tooltips, and from GNOME's hot corner."""
        self._run(["xdotool", "mousemove", str(self.width // 2), str(self.height // 2)])

    # ----------------------------------------------------------------- the panel

    def panel_pixels(self):
        return self.pixels(*self.bar)

    def wait_for_still(self, rect: tuple[int, int, int, int], what: str, quiet: float = 1.0,
                       timeout: float = 30.0):
        """Waits until the screen inside rect has not changed for `quiet` seconds; returns its pixels.

        For what a shell draws and never announces: its panel once it is up,
        a menu's fade-in, a repaint after a new colour scheme.
        """
        last, since = None, time.monotonic()
        deadline = since + timeout
        while True:
            now = self.pixels(*rect)
            if now != last:
                last, since = now, time.monotonic()
            elif time.monotonic() - since >= quiet:
                return now
            if time.monotonic() > deadline:
                raise DesktopError(f"{what} kept changing for {timeout:.0f} s")
            time.sleep(0.2)

    def settle_panel(self, quiet: float = 1.5):
        """Waits until the panel is still and keeps it as the picture to compare with:
        call it while the item is not there (before the program starts)."""
        self.park_pointer()
        self._panel_baseline = self.wait_for_still(self.bar, "the panel", quiet=quiet)
        return self._panel_baseline

    def tray_area(self) -> tuple[int, int]:
        """The columns of the panel (screen x, first and last) where a tray item may be drawn."""
        raise NotImplementedError

    def changed_columns(self, strip=None) -> list[bool]:
        """Per screen column of the tray area: does the panel differ there from the
        picture settle_panel() kept?"""
        if self._panel_baseline is None:
            raise DesktopError("settle_panel() first")
        strip = strip if strip is not None else self.panel_pixels()
        first, last = self.tray_area()
        x0 = self.bar[0]
        return [any(strip[y][x - x0] != self._panel_baseline[y][x - x0] for y in range(len(strip)))
                for x in range(first, last + 1)]

    def item_extent(self, strip=None) -> tuple[int, int] | None:
        """Screen columns (first, last) of what the item draws in the panel, or None."""
        raise NotImplementedError

    def wait_for_item_drawn(self, timeout: float = 20.0) -> tuple[int, int]:
        """Waits until the item is drawn in the panel and the panel is still; returns its extent."""
        wait_until(self.item_extent, timeout, "the item drawn in the panel", interval=0.3)
        strip = self.wait_for_still(self.bar, "the panel with the item", quiet=1.0)
        extent = self.item_extent(strip)
        if extent is None:
            raise DesktopError("the item was drawn and went again")
        return extent

    def wait_for_item_gone(self, timeout: float = 20.0):
        """Waits until the panel no longer shows the item."""
        wait_until(lambda: self.item_extent() is None, timeout, "the item to leave the panel",
                   interval=0.1)

    def icon_point(self, extent: tuple[int, int]) -> tuple[int, int]:
        """Where to click the item whose drawn extent is `extent`: on its icon."""
        first, last = extent
        return (first + last) // 2, self.bar[1] + self.bar[3] // 2

    def tray_icon_positions(self) -> list[tuple[int, int]]:
        extent = self.item_extent()
        return [self.icon_point(extent)] if extent else []

    def frames_while(self, process: subprocess.Popen, every: float = 0.2, read=None) -> list[tuple]:
        """Pictures of the panel taken while `process` runs (typing, say), one
        every `every` seconds at most: [(strip, read())], read() being what
        else to note with each (an item's label), None without it."""
        frames = []
        while process.poll() is None:
            started = time.monotonic()
            frames.append((self.panel_pixels(), read() if read else None))
            time.sleep(max(0.0, every - (time.monotonic() - started)))
        return frames

    # ----------------------------------------------------------------- menus

    def menu_area(self) -> tuple[int, int, int, int]:
        """The part of the screen where the tray's menus open."""
        raise NotImplementedError

    def _menu_box(self, before, area) -> tuple[int, int, int, int] | None:
        now = self.pixels(*area)
        rows = [y for y in range(len(now)) if now[y] != before[y]]
        if len(rows) < _MENU_MIN_SIDE:
            return None
        columns = [x for x in range(len(now[0])) if any(now[y][x] != before[y][x] for y in rows[::4])]
        if not columns or columns[-1] - columns[0] < _MENU_MIN_SIDE:
            return None
        return (area[0] + columns[0], area[1] + rows[0], columns[-1] - columns[0] + 1, rows[-1] - rows[0] + 1)

    def open_tray_menu(self, index: int = 0, timeout: float = 10.0, button: int = 1):
        """Clicks the item's icon with `button`, waits until a menu is drawn and still,
        and returns its box (x, y, width, height) on the screen."""
        del index  # one item: Varnelo's
        extent = self.wait_for_item_drawn(timeout)
        area = self.menu_area()
        before = self.pixels(*area)
        self.click(*self.icon_point(extent), button=button)
        box = wait_until(lambda: self._menu_box(before, area), timeout,
                         f"a menu after clicking the item (button {button})", interval=0.2)
        self.park_pointer()
        self.wait_for_still(area, "the menu", quiet=0.5)
        self._menu_before = (before, area)
        return self._menu_box(before, area) or box

    def menu_is_open(self) -> bool:
        """Whether a menu-sized change stands where the last one opened."""
        before, area = self._menu_before
        return self._menu_box(before, area) is not None

    def close_menu(self, timeout: float = 10.0):
        """Closes the open menu with Escape and waits until it is gone from the screen."""
        self.press_escape()
        wait_until(lambda: not self.menu_is_open(), timeout, "the menu to close", interval=0.2)
        self.wait_for_still(self.bar, "the panel after the menu", quiet=0.5)


class HeadlessGnome(ShellDesktop):
    """GNOME Shell 43 as the X11 window and compositing manager on Xvfb.

    With `extension` (the default) its AppIndicator extension is on: the
    shell itself owns org.kde.StatusNotifierWatcher and draws items in the
    top bar, with their labels. Without it nothing hosts a tray at all.
    The shell's own notification service (org.freedesktop.Notifications,
    served by gjs for the shell) is up before the desktop is handed over.
    """

    def __init__(self, extension: bool = True, **options):
        super().__init__(**options)
        self.extension = extension

    def _session_env(self) -> dict[str, str]:
        env = super()._session_env()
        env.update({"XDG_CURRENT_DESKTOP": "GNOME", "XDG_SESSION_DESKTOP": "gnome",
                    "DESKTOP_SESSION": "gnome"})
        return env

    def _start_panel(self):
        self._start_system_bus()
        settings = [
            ("org.gnome.shell", "enabled-extensions", f"['{GNOME_EXTENSION}']" if self.extension else "[]"),
            ("org.gnome.shell", "welcome-dialog-last-shown-version", "'999'"),
            # No animations: a menu, the overview and a notification are
            # there or gone, not on their way.
            ("org.gnome.desktop.interface", "enable-animations", "false"),
        ]
        for schema, key, value in settings:
            self._run(["gsettings", "set", schema, key, value])
        # Without a display manager the shell has no lock screen and says so
        # in a notification at its first start, unless this file is there.
        shell_data = os.path.join(self._env["XDG_DATA_HOME"], "gnome-shell")
        os.makedirs(shell_data, exist_ok=True)
        open(os.path.join(shell_data, "lock-warning-shown"), "w").close()
        self._panel = self.launch(["gnome-shell", "--x11"], log_name="gnome-shell")
        wait_until(lambda: self._panel_died() or self.name_has_owner(GNOME_SHELL_NAME), 60,
                   f"{GNOME_SHELL_NAME} on the bus")
        if self.extension:
            wait_until(lambda: self._panel_died() or self.name_has_owner(WATCHER_NAME), 60,
                       f"{WATCHER_NAME} (the AppIndicator extension) on the bus")
        # The shell starts its notification service as it comes up; a
        # notice sent before the service holds the name would go to
        # whatever else is installed to serve it.
        wait_until(lambda: self._panel_died() or self.name_has_owner(NOTIFICATIONS_NAME), 60,
                   f"{NOTIFICATIONS_NAME} (the shell's notification service) on the bus")
        self._leave_overview()
        self.bar = (0, 0, self.width, GNOME_BAR_HEIGHT)
        self.settle_panel()
        _log(f"gnome-shell is up on {self.display}" + (" with the AppIndicator extension" if self.extension
                                                       else " with no tray host"))

    def _overview_active(self) -> bool:
        return bool(self.get_property(GNOME_SHELL_NAME, "/org/gnome/Shell", GNOME_SHELL_NAME,
                                      "OverviewActive"))

    def _leave_overview(self):
        # The shell ends its start-up in the overview, where typing searches;
        # wait until it is there, then leave it for the desktop.
        wait_until(lambda: self._panel_died() or self._overview_active(), 60, "the shell's first overview")
        self.gdbus_call(GNOME_SHELL_NAME, "/org/gnome/Shell", "org.freedesktop.DBus.Properties.Set",
                        GNOME_SHELL_NAME, "OverviewActive", "<false>")
        wait_until(lambda: not self._overview_active(), 20, "the shell to leave the overview")

    def tray_area(self) -> tuple[int, int]:
        # The extension puts items in the right-hand box, right of the clock
        # in the middle (whose minutes change).
        return self.width // 2 + 150, self.width - 1

    def item_extent(self, strip=None) -> tuple[int, int] | None:
        # Everything the item draws, icon and label, is new in the right-hand box.
        found = runs(self.changed_columns(strip))
        if not found:
            return None
        first = self.tray_area()[0]
        return first + found[0][0], first + found[-1][1]

    def icon_point(self, extent: tuple[int, int]) -> tuple[int, int]:
        # The icon comes first, 16 pixels wide; a label follows it.
        return extent[0] + 7, self.bar[3] // 2

    def menu_area(self) -> tuple[int, int, int, int]:
        return self.width // 2, GNOME_BAR_HEIGHT, self.width // 2, min(420, self.height - GNOME_BAR_HEIGHT)


class HeadlessPlasma(ShellDesktop):
    """KDE Plasma 5.27 on X11: kwin_x11 and plasmashell on Xvfb, with kded5
    (which plasmashell starts over the bus) owning org.kde.StatusNotifierWatcher
    and plasmashell's system tray drawing the items in its bottom panel.

    `colour_scheme` ("BreezeDark", "BreezeLight" ...) is applied before the
    shell starts; with `portal` (the default) the settings portal runs
    (xdg-desktop-portal, with xdg-desktop-portal-kde behind it), so the
    desktop's light or dark preference can be read, and followed, through
    org.freedesktop.portal.Settings. The panel is the default layout's,
    without its clock.
    """

    def __init__(self, colour_scheme: str | None = "BreezeDark", portal: bool = True, **options):
        super().__init__(**options)
        self.colour_scheme = colour_scheme
        self._want_portal = portal

    def _session_env(self) -> dict[str, str]:
        env = super()._session_env()
        env.update({"XDG_CURRENT_DESKTOP": "KDE", "XDG_SESSION_DESKTOP": "KDE",
                    "DESKTOP_SESSION": "plasma", "KDE_FULL_SESSION": "true",
                    "KDE_SESSION_VERSION": "5", "QT_QPA_PLATFORM": "xcb"})
        return env

    def _start_panel(self):
        self._start_system_bus()
        if self.colour_scheme:
            # Written to kdeglobals before anything reads it.
            self._run(["plasma-apply-colorscheme", self.colour_scheme])
        kwin = self.launch(["kwin_x11"], log_name="kwin_x11")
        wait_until(lambda: self._program_died(kwin, "kwin_x11") or self.name_has_owner("org.kde.KWin"), 60,
                   "org.kde.KWin on the bus")
        if self._want_portal:
            portal = self.launch(["/usr/libexec/xdg-desktop-portal"], log_name="xdg-desktop-portal")
            wait_until(lambda: (self._program_died(portal, "xdg-desktop-portal")
                                or self.name_has_owner(PORTAL_NAME)), 60, f"{PORTAL_NAME} on the bus")
            # The first read brings up the KDE backend, which knows the scheme.
            wait_until(lambda: self.portal_colour_scheme() is not None, 60, "the portal's colour scheme")
        self._panel = self.launch(["plasmashell"], log_name="plasmashell")
        wait_until(lambda: self._panel_died() or self.name_has_owner(WATCHER_NAME), 90,
                   f"{WATCHER_NAME} (kded5) on the bus")
        wait_until(lambda: self._panel_died() or any(n.startswith("org.kde.StatusNotifierHost-")
                                                     for n in self.bus_names()), 90,
                   "plasmashell's tray host on the bus")
        self.bar = wait_until(self._find_panel, 60, "plasmashell's panel window", interval=0.3)
        self._remove_clock()
        self.settle_panel()
        _log(f"plasmashell is up on {self.display}, its panel at {self.bar}, "
             f"colour scheme {self.colour_scheme}")

    def _remove_clock(self):
        # The clock stands right of the tray and changes every minute, which
        # would read as an item appearing; the shell's own scripting takes it
        # out of the panel once the panel has loaded its widgets.
        script = ("var n = 0; panels().forEach(function (p) { p.widgets('org.kde.plasma.digitalclock')"
                  ".forEach(function (w) { w.remove(); n++; }); }); print(n);")
        removed = []

        def gone() -> bool:
            reply = self.gdbus_call("org.kde.plasmashell", "/PlasmaShell", "org.kde.PlasmaShell.evaluateScript",
                                    script)
            removed.append(int(str(reply[0]).strip() or 0))
            return sum(removed) > 0
        wait_until(gone, 30, "the panel's clock to be taken out", interval=0.3)

    @staticmethod
    def _program_died(process: subprocess.Popen, name: str) -> bool:
        if process.poll() is not None:
            raise DesktopError(f"{name} exited with status {process.returncode}")
        return False

    def _find_panel(self) -> tuple[int, int, int, int] | None:
        self._panel_died()
        for window in self.windows("plasmashell"):
            result = self._run(["xdotool", "getwindowgeometry", "--shell", str(window)], check=False)
            fields = dict(line.split("=", 1) for line in result.stdout.split() if "=" in line)
            try:
                x, y, w, h = (int(fields[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
            except (KeyError, ValueError):
                continue
            # The default layout's one panel: the full width of the bottom edge.
            if w == self.width and 20 <= h <= 100 and y + h == self.height:
                return x, y, w, h
        return None

    def tray_area(self) -> tuple[int, int]:
        return self.width // 2, self.width - 1

    def item_extent(self, strip=None) -> tuple[int, int] | None:
        # The tray puts an application's item first, left of its own
        # indicators, which stay where they are.
        found = runs(self.changed_columns(strip), merge=6)
        if not found:
            return None
        first = self.tray_area()[0]
        return first + found[0][0], first + found[0][1]

    def menu_area(self) -> tuple[int, int, int, int]:
        top = max(0, self.bar[1] - 420)
        return self.width // 2, top, self.width // 2, self.bar[1] - top

    # ----------------------------------------------------------------- colours

    def portal_colour_scheme(self) -> int | None:
        """The portal's org.freedesktop.appearance color-scheme: PREFERS_DARK,
        PREFERS_LIGHT, 0 (no preference), or None when it cannot say."""
        try:
            reply = self.gdbus_call(PORTAL_NAME, PORTAL_PATH, "org.freedesktop.portal.Settings.Read",
                                    "org.freedesktop.appearance", "color-scheme")
        except DesktopError:
            return None
        value = reply[0]
        return value if isinstance(value, int) else None

    def set_colour_scheme(self, name: str, timeout: float = 30.0):
        """Applies a colour scheme to the running desktop, as its settings do, and
        returns once the portal says so and the panel has been repainted."""
        self.colour_scheme = name
        self._run(["plasma-apply-colorscheme", name])
        wanted = PREFERS_DARK if "dark" in name.lower() else PREFERS_LIGHT
        if self._want_portal:
            wait_until(lambda: self.portal_colour_scheme() == wanted, timeout,
                       f"the portal to report {name}")
        self.wait_for_still(self.bar, "the panel in its new colours", quiet=1.0)

    def panel_background(self) -> tuple[int, int, int]:
        """The panel's own colour: what most of its strip is."""
        strip = self.panel_pixels()
        counts: dict[tuple[int, int, int], int] = {}
        for row in strip:
            for p in row:
                counts[p] = counts.get(p, 0) + 1
        return max(counts, key=counts.get)


class NotificationWatch:
    """dbus-monitor on a desktop's session bus, keeping every
    org.freedesktop.Notifications.Notify call made from now on."""

    def __init__(self, desktop: HeadlessDesktop):
        self._path = os.path.join(desktop.root, f"notify-{time.monotonic_ns()}.txt")
        with open(self._path, "wb") as out:
            self._process = desktop.launch(
                ["dbus-monitor", "--session",
                 f"type='method_call',interface='{NOTIFICATIONS_NAME}',member='Notify'"],
                stdout=out, log_name="dbus-monitor")
        # Once it is a monitor the bus takes its names back, and it prints that.
        wait_until(lambda: "member=NameLost" in self._text(), 10, "dbus-monitor to be in place")

    def _text(self) -> str:
        with open(self._path, errors="replace") as f:
            return f.read()

    def calls(self) -> list[dict]:
        """One dict per Notify seen: sender (unique name), app_name, summary, body."""
        found = []
        for block in re.split(r"^(?=method call )", self._text(), flags=re.M):
            if not block.startswith("method call ") or "member=Notify" not in block.split("\n", 1)[0]:
                continue
            header, _, args = block.partition("\n")
            sender = re.search(r"sender=(\S+)", header)
            strings = _top_level_strings(args)
            if len(strings) < 4:
                continue
            found.append({"sender": sender.group(1) if sender else "", "app_name": strings[0],
                          "summary": strings[2], "body": strings[3]})
        return found

    def stop(self):
        if self._process.poll() is None:
            self._process.terminate()
            self._process.wait(timeout=5)


_TOP_LEVEL_ARG = re.compile(r"^   (?=\S)")


def _top_level_strings(args: str) -> list[str]:
    """The string arguments of one call as dbus-monitor prints them (three
    spaces in, quotes unescaped, a newline kept as is), in order."""
    values, current = [], None
    for line in args.split("\n"):
        if _TOP_LEVEL_ARG.match(line):
            if current is not None:
                values.append(current)
                current = None
            if line.startswith('   string "'):
                current = line[len('   string "'):]
        elif current is not None:
            current += "\n" + line
    if current is not None:
        values.append(current)
    return [v[:-1] if v.endswith('"') else v for v in values]
