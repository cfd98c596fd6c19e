#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""What the setup script would install on a fresh Debian machine, without
installing anything: scripts/setup.sh runs from a copy of its own, with
dpkg-query saying that nothing is installed and apt-get noting what it is
asked for. A user's `make run` and `make package` take the "run" part, and
must bring nothing but compilers, libraries and packaging tools: no sound
server (the user's own plays Varnelo), no desktop, panel or test program.

Usage: setup_test.py --source DIR
"""

from __future__ import annotations

import argparse
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

OPTIONS = argparse.Namespace(source=None)

# What only testing and benchmarking need: sound servers, desktops, panels,
# the peer, and the test tools.
TEST_ONLY = ("pulseaudio", "pulseaudio-utils", "pipewire", "pipewire-pulse", "pipewire-bin",
             "wireplumber", "xvfb", "xdotool", "sox", "xfce4-panel", "sway", "waybar", "grim",
             "imagemagick", "bucklespring", "lintian", "libgtest-dev", "libgmock-dev",
             "libbenchmark-dev", "gnome-shell", "plasma-workspace", "kwin-x11")
SOUND_SERVERS = ("pulseaudio", "pipewire", "pipewire-pulse", "wireplumber")

FAKE_DPKG_QUERY = "#!/bin/sh\nexit 1\n"
FAKE_APT_GET = """#!/bin/sh
[ "$1" = update ] && exit 0
for word in "$@"; do case "$word" in -*|install) ;; *) echo "$word" >> "$APT_LOG";; esac; done
"""


def write_program(folder: str, name: str, text: str):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IEXEC)


class WhatSetupInstallsOnAFreshMachine(unittest.TestCase):

    def asked_for(self, part: str) -> set[str]:
        with tempfile.TemporaryDirectory(prefix="varnelo-setup-") as root:
            os.makedirs(os.path.join(root, "scripts"))
            shutil.copy(os.path.join(OPTIONS.source, "scripts", "setup.sh"), os.path.join(root, "scripts"))
            fakes = os.path.join(root, "bin")
            os.makedirs(fakes)
            write_program(fakes, "dpkg-query", FAKE_DPKG_QUERY)
            write_program(fakes, "apt-get", FAKE_APT_GET)
            write_program(fakes, "sudo", '#!/bin/sh\nexec "$@"\n')
            log = os.path.join(root, "apt.log")
            env = dict(os.environ, PATH=f"{fakes}:{os.environ.get('PATH', '/usr/bin:/bin')}", APT_LOG=log)
            run = subprocess.run(["bash", os.path.join(root, "scripts", "setup.sh"), part], env=env,
                                 capture_output=True, text=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
            if not os.path.exists(log):
                return set()
            with open(log) as f:
                return set(f.read().split())

    def test_running_and_packaging_need_no_sound_server_desktop_or_test_tool(self):
        wanted = self.asked_for("run")
        self.assertIn("libjavascriptcoregtk-4.1-dev", wanted)
        self.assertIn("debhelper", wanted)
        self.assertEqual(sorted(wanted & set(TEST_ONLY)), [],
                         f"make run would install these on a user's machine: {sorted(wanted)}")

    def test_testing_adds_the_test_stack_to_what_running_needs(self):
        run, test = self.asked_for("run"), self.asked_for("test")
        self.assertLessEqual(run, test)
        for package in ("xvfb", "pulseaudio", "pipewire-pulse", "xfce4-panel", "libgtest-dev"):
            self.assertIn(package, test)

    def test_the_package_never_pulls_in_a_sound_server(self):
        # apt installs what a package Recommends; on a desktop whose sound
        # server is the other one, that would put a second server beside it.
        with open(os.path.join(OPTIONS.source, "debian", "control")) as f:
            control = f.read()
        fields: dict[str, str] = {}
        current = None
        for line in control.splitlines():
            if line[:1].isspace() and current:
                fields[current] += line
            elif ":" in line:
                current, _, value = line.partition(":")
                fields[current] = fields.get(current, "") + value
        for field in ("Depends", "Recommends", "Pre-Depends"):
            named = {word.strip(" ,|()") for word in fields.get(field, "").split()}
            self.assertEqual(sorted(named & set(SOUND_SERVERS)), [], f"{field}: {fields.get(field)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    args, rest = parser.parse_known_args()
    OPTIONS.source = args.source
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
