#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The Debian package as a person gets it: built by dpkg-buildpackage, checked
by lintian and the desktop's validators, installed with apt-get, started from
/usr/bin inside a headless desktop, listened to, quit, and purged again with
nothing of it left behind.

Installing changes the machine (it writes to /usr and to dpkg's database), so
this runs only when that is welcome: with VARNELO_PACKAGE_TEST=1, or as root
with CI set (the CI machine is thrown away afterwards). Otherwise it says so
and exits with 77, which ctest reports as skipped. VARNELO_PACKAGE_TEST=0
turns it off everywhere.

Usage: package_test.py --source DIR --build DIR --version X.Y.Z [--build-package]
       [unittest options]
"""

from __future__ import annotations

import argparse
import fcntl
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from harness import audio  # noqa: E402
from harness.desktop import HeadlessDesktop, find_menu_items, split_item  # noqa: E402

SKIP = 77
OPTIONS = argparse.Namespace(source=None, build=None, version=None)

# One package test at a time on this machine, across checkouts: they all
# install the same package into the same /usr.
LOCK_PATH = "/var/lock/varnelo-package-test.lock"
# Written while the package is installed by this test, so that a later run
# (or the guard below) knows an installed varnelo is a leftover of its own.
INSTALLED_MARK = "/var/lib/varnelo-package-test.installed"

# Where Debian policy puts each part, and what the program looks for.
EXPECTED_FILES = [
    "usr/bin/varnelo",
    "usr/libexec/varnelo/varnelo-draw-icon",
    "usr/libexec/varnelo/varnelo-keys",
    "lib/systemd/system/varnelo-keys.socket",
    "lib/systemd/system/varnelo-keys.service",
    "usr/share/varnelo/main.jsbundle",
    "usr/share/applications/varnelo.desktop",
    "usr/share/metainfo/org.varnelo.varnelo.metainfo.xml",
    "usr/share/icons/hicolor/scalable/apps/varnelo.svg",
    "usr/share/icons/hicolor/symbolic/apps/varnelo-symbolic.svg",
    "usr/share/man/man1/varnelo.1.gz",
    "usr/share/doc/varnelo/copyright",
    "usr/share/doc/varnelo/changelog.gz",
]


def why_not_allowed() -> str | None:
    """None when the test may change the machine, else the reason it may not."""
    asked = os.environ.get("VARNELO_PACKAGE_TEST", "")
    if asked == "0":
        return "VARNELO_PACKAGE_TEST=0"
    if asked == "1":
        return None
    if os.geteuid() == 0 and os.environ.get("CI"):
        return None
    return ("it installs the package into /usr; it runs as root with CI set, "
            "or with VARNELO_PACKAGE_TEST=1")


def as_root(cmd: list[str]) -> list[str]:
    return cmd if os.geteuid() == 0 else ["sudo", "-n"] + cmd


def arch() -> str:
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()


def deb_path() -> str:
    return os.path.join(OPTIONS.build, f"varnelo_{OPTIONS.version}_{arch()}.deb")


def package_status() -> str:
    """dpkg's two-letter state of varnelo ("ii" installed, "" unknown to dpkg)."""
    done = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", "varnelo"],
                          capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else ""


def is_known_to_dpkg() -> bool:
    """Installed, half-installed or with its configuration files left."""
    return package_status() not in ("", "un", "pn")


def apt_get(*args: str) -> subprocess.CompletedProcess:
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    return subprocess.run(as_root(["apt-get", "-y", "-o", "DPkg::Lock::Timeout=300", *args]),
                          capture_output=True, text=True, env=env, timeout=600)


def purge() -> subprocess.CompletedProcess:
    done = apt_get("purge", "varnelo")
    if done.returncode == 0:
        subprocess.run(as_root(["rm", "-f", INSTALLED_MARK]))
    return done


def purge_if_installed():
    if is_known_to_dpkg():
        purge()
    else:
        subprocess.run(as_root(["rm", "-f", INSTALLED_MARK]))


# Runs outside the test's session and holds the lock with it. When the test
# ends in any way (a ctest time-out kills it with SIGKILL, and no clean-up of
# its own runs), the pipe closes; if the test's package is still installed,
# this purges it before letting go of the lock.
_GUARD = r"""
import os, subprocess, sys
sys.stdin.buffer.read()
if os.path.exists(sys.argv[1]):
    cmd = sys.argv[2:] + ["apt-get", "-y", "-o", "DPkg::Lock::Timeout=300", "purge", "varnelo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    if subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL).returncode == 0:
        subprocess.run(sys.argv[2:] + ["rm", "-f", sys.argv[1]])
"""


class TheBuiltPackage(unittest.TestCase):
    """What dpkg-buildpackage made, looked at without installing it."""

    @classmethod
    def setUpClass(cls):
        cls.deb = deb_path()
        if not os.path.isfile(cls.deb):
            raise AssertionError(f"{cls.deb} was not built (make package)")
        cls.unpacked = tempfile.mkdtemp(prefix="varnelo-deb-")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.unpacked], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.unpacked, ignore_errors=True)

    def field(self, name: str) -> str:
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], capture_output=True, text=True,
                              check=True).stdout.strip()

    def test_lintian_finds_no_error_and_no_warning(self):
        checked = subprocess.run(["lintian", "--fail-on", "error,warning", self.deb],
                                 capture_output=True, text=True, timeout=600)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_the_parts_sit_where_debian_puts_them_and_the_validators_accept_them(self):
        for relative in EXPECTED_FILES:
            self.assertTrue(os.path.isfile(os.path.join(self.unpacked, relative)), f"/{relative} is missing")
        desktop_file = os.path.join(self.unpacked, "usr/share/applications/varnelo.desktop")
        checked = subprocess.run(["desktop-file-validate", desktop_file], capture_output=True, text=True)
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""))
        metainfo = os.path.join(self.unpacked, "usr/share/metainfo/org.varnelo.varnelo.metainfo.xml")
        checked = subprocess.run(["appstreamcli", "validate", "--no-net", "--explain", metainfo],
                                 capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_the_key_service_starts_on_demand_as_its_own_sandboxed_user(self):
        units = os.path.join(self.unpacked, "lib/systemd/system")
        with open(os.path.join(units, "varnelo-keys.service")) as f:
            service = f.read()
        with open(os.path.join(units, "varnelo-keys.socket")) as f:
            socket_unit = f.read()
        self.assertIn("ListenStream=/run/varnelo/keys.sock", socket_unit)
        self.assertIn("ExecStart=/usr/libexec/varnelo/varnelo-keys\n", service)
        for line in ("DynamicUser=yes", "SupplementaryGroups=input", "DeviceAllow=char-input r",
                     "PrivateNetwork=yes", "ProtectSystem=strict", "CapabilityBoundingSet=\n"):
            self.assertIn(line, service)
        # The socket is enabled and started by the package; the service only
        # ever by its socket.
        control = tempfile.mkdtemp(prefix="varnelo-deb-control-")
        self.addCleanup(shutil.rmtree, control, ignore_errors=True)
        subprocess.run(["dpkg-deb", "-e", self.deb, control], check=True)
        with open(os.path.join(control, "postinst")) as f:
            postinst = f.read()
        self.assertIn("deb-systemd-helper enable 'varnelo-keys.socket'", postinst)
        self.assertNotIn("varnelo-keys.service", postinst)
        # systemd's own reading of the sandbox, from the unit files alone
        # (no running systemd is needed): "exposure" 1.0 at most, of 10.
        if shutil.which("systemd-analyze") is None:
            return
        analysed = subprocess.run(["systemd-analyze", "security", "--offline=true", f"--root={self.unpacked}",
                                   "--threshold=10", "varnelo-keys.service"],
                                  capture_output=True, text=True, timeout=60)
        self.assertEqual(analysed.returncode, 0, analysed.stdout + analysed.stderr)
        print(analysed.stdout.strip().splitlines()[-1], file=sys.stderr)

    def test_the_control_fields_name_the_version_every_linked_library_and_the_recommendations(self):
        self.assertEqual(self.field("Version"), OPTIONS.version)
        depends = {part.split()[0] for alternatives in self.field("Depends").split(",")
                   for part in alternatives.split("|")}
        def needed_by(relative: str) -> list[str]:
            program = os.path.join(self.unpacked, relative)
            dynamic = subprocess.run(["objdump", "-p", program], capture_output=True, text=True,
                                     check=True).stdout
            return [line.split()[1] for line in dynamic.splitlines() if line.strip().startswith("NEEDED")]
        program_needs = needed_by("usr/bin/varnelo")
        painter_needs = needed_by("usr/libexec/varnelo/varnelo-draw-icon")
        self.assertIn("libjavascriptcoregtk-4.1.so.0", program_needs)
        # The SVG library is the icon helper's alone.
        self.assertIn("librsvg-2.so.2", painter_needs)
        self.assertNotIn("librsvg-2.so.2", program_needs)
        # The key service reads keyboards and asks logind, and carries
        # nothing of the desktop program.
        service_needs = needed_by("usr/libexec/varnelo/varnelo-keys")
        self.assertIn("libsystemd.so.0", service_needs)
        for library in ("libjavascriptcoregtk-4.1.so.0", "libglib-2.0.so.0", "libX11.so.6"):
            self.assertNotIn(library, service_needs)
        needed = sorted(set(program_needs) | set(painter_needs) | set(service_needs))
        owners: dict[str, set[str]] = {library: set() for library in needed}
        found = subprocess.run(["dpkg", "-S", *(f"*/{library}" for library in needed)],
                               capture_output=True, text=True).stdout
        for line in found.splitlines():  # "libc6:amd64, libc6-i386: /lib/…/libm.so.6"
            packages, path = line.rsplit(": ", 1)
            if os.path.basename(path) in owners:
                owners[os.path.basename(path)] |= {p.strip().split(":")[0] for p in packages.split(",")}
        for library, packages in owners.items():
            self.assertTrue(packages & depends, f"{library} (from {sorted(packages)}) is not in Depends: {depends}")
        # The desktop's own sound server plays Varnelo: one is only
        # suggested, so apt never puts a second beside it.
        self.assertIn("pulseaudio", self.field("Suggests"))
        self.assertIn("xfce4-panel", self.field("Recommends"))
        print(f"package {os.path.getsize(self.deb) / 1024:.0f} KiB, "
              f"installed {self.field('Installed-Size')} KiB", file=sys.stderr)


class APersonInstallsItWithApt(unittest.TestCase):

    def setUp(self):
        # Read-only, so that a user may share a lock file root made.
        lock = os.open(LOCK_PATH, os.O_RDONLY | os.O_CREAT, 0o644)
        self.addCleanup(os.close, lock)
        fcntl.flock(lock, fcntl.LOCK_EX)

        if is_known_to_dpkg():
            if not os.path.exists(INSTALLED_MARK):
                self.skipTest(f"varnelo is installed on this machine (dpkg: {package_status()}), "
                              "not by this test; the test would remove it")
            self.assertEqual(purge().returncode, 0, "could not purge an earlier run's package")

        guard = subprocess.Popen([sys.executable, "-c", _GUARD, INSTALLED_MARK, *as_root([])],
                                 stdin=subprocess.PIPE, start_new_session=True, pass_fds=[lock])
        self.addCleanup(guard.wait)
        self.addCleanup(guard.stdin.close)

    def test_the_installed_program_plays_a_key_press_quits_and_purge_leaves_nothing(self):
        deb = deb_path()
        subprocess.run(as_root(["touch", INSTALLED_MARK]), check=True)
        self.addCleanup(purge_if_installed)
        installed = apt_get("install", f"./{os.path.basename(deb)}")
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        self.assertEqual(package_status(), "ii")
        files = subprocess.run(["dpkg-query", "-L", "varnelo"], capture_output=True, text=True,
                               check=True).stdout.split()
        self.assertEqual(shutil.which("varnelo"), "/usr/bin/varnelo")
        shown = subprocess.run(["varnelo", "--version"], capture_output=True, text=True, timeout=10)
        self.assertEqual(shown.stdout.strip(), f"varnelo {OPTIONS.version}")

        self.run_in_a_desktop()

        done = purge()
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn(package_status(), ("", "un", "pn"))
        left = [f for f in files if os.path.lexists(f) and not os.path.isdir(f)]
        self.assertEqual(left, [], "files of the package are still there")
        for folder in ("/usr/share/varnelo", "/usr/share/doc/varnelo", "/usr/libexec/varnelo"):
            self.assertFalse(os.path.exists(folder), f"{folder} is still there")
        enabled = glob.glob("/etc/systemd/system/*/varnelo-keys.*")
        self.assertEqual(enabled, [], "the key service's socket is still enabled")
        self.assertEqual(glob.glob("/var/lib/dpkg/info/varnelo.*"), [], "dpkg still keeps varnelo's lists")
        self.assertFalse(os.path.exists(INSTALLED_MARK))

    def run_in_a_desktop(self):
        with HeadlessDesktop() as desk:
            app = desk.launch(["varnelo"], log_name="varnelo")
            try:
                item = desk.wait_for_items(lambda found: len(found) == 1, timeout=20)[0]
            except Exception:
                self.fail(f"no tray item appeared\n{desk.log_text('varnelo')}")
            bus_name, _ = split_item(item)
            menu_path = desk.item_properties(item)["Menu"]
            layout = desk.menu_layout(bus_name, menu_path)

            recording = desk.start_recording()
            typed_at = recording.position()
            desk.type_keys(10, rate=8)
            time.sleep(0.5)
            samples = desk.stop_recording()
            heard = [c for c in audio.clicks(samples) if c.time >= typed_at]
            self.assertGreaterEqual(len(heard), 7, f"{len(heard)} clicks for 10 key presses\n"
                                                   f"{desk.log_text('varnelo')}")

            quit_entry = find_menu_items(layout, "Quit Varnelo")[0]
            desk.click_menu_item(bus_name, menu_path, quit_entry["id"])
            self.assertEqual(app.wait(timeout=5), 0, desk.log_text("varnelo"))


def build_package() -> int:
    print(f"building the package into {OPTIONS.build}", file=sys.stderr)
    return subprocess.run([os.path.join(OPTIONS.source, "scripts", "package.sh"), OPTIONS.build]).returncode


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--build-package", action="store_true")
    known, rest = parser.parse_known_args()
    OPTIONS.source, OPTIONS.build, OPTIONS.version = known.source, known.build, known.version

    reason = why_not_allowed()
    if reason:
        print(f"SKIPPED: the package test did not run: {reason}.")
        sys.exit(SKIP)
    if known.build_package:
        sys.exit(build_package())
    os.chdir(OPTIONS.build)  # apt-get install ./varnelo_….deb, as the README says
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
