# SPDX-License-Identifier: GPL-3.0-or-later
"""What every end-to-end script does to get going: read its own options and
hand the rest to unittest, keep what it saves for a person in one folder,
install the build into a prefix of its own, and bring a desktop up for a
test and down again after it.

    OPTIONS = script.options("--build")     # OPTIONS.build, OPTIONS.artifacts: None until main()
    ...
    if __name__ == "__main__":
        script.main()
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

# The script's options; filled by main(), None before (as when unittest
# imports the script on its own).
OPTIONS = argparse.Namespace(artifacts=None)
_NAMES: list[str] = []
_DEFAULT_ARTIFACTS = os.path.join(tempfile.gettempdir(), "varnelo-e2e")


def options(*names: str, artifacts: str | None = None) -> argparse.Namespace:
    """Declares the script's own options (e.g. "--build"; "--tray-demo" is
    read as OPTIONS.tray_demo) besides --artifacts, whose folder defaults to
    `artifacts` (or varnelo-e2e in the temporary folder). Returns OPTIONS."""
    global _DEFAULT_ARTIFACTS
    for name in names:
        _NAMES.append(name)
        setattr(OPTIONS, name.lstrip("-").replace("-", "_"), None)
    if artifacts is not None:
        _DEFAULT_ARTIFACTS = artifacts
    return OPTIONS


def main() -> None:
    """Reads the declared options into OPTIONS and runs the script's tests,
    giving unittest every other argument."""
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--artifacts")
    for name in _NAMES:
        parser.add_argument(name)
    known, rest = parser.parse_known_args()
    vars(OPTIONS).update(vars(known))
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)


def artifacts_dir() -> str:
    """The folder for screenshots and recordings to look at afterwards."""
    path = OPTIONS.artifacts or _DEFAULT_ARTIFACTS
    os.makedirs(path, exist_ok=True)
    return path


def install(build: str, readable_by_all: bool = False) -> str:
    """Installs `build` into a fresh prefix nobody else uses and returns it;
    with `readable_by_all`, an unprivileged user can run what is there."""
    prefix = tempfile.mkdtemp(prefix="varnelo-prefix-")
    subprocess.run(["cmake", "--install", build, "--prefix", prefix],
                   check=True, stdout=subprocess.DEVNULL)
    if readable_by_all:
        for folder, _, files in os.walk(prefix):
            os.chmod(folder, 0o755)
            for name in files:
                path = os.path.join(folder, name)
                os.chmod(path, 0o755 if os.access(path, os.X_OK) else 0o644)
    return prefix


def remove(prefix: str | None) -> None:
    """Removes what install() made, if it made anything."""
    if prefix:
        shutil.rmtree(prefix, ignore_errors=True)


def desktop_for(test: unittest.TestCase, desktop):
    """Brings `desktop` (a HeadlessDesktop or HeadlessWayland) up for the
    length of `test` and returns it; the test's cleanup takes it down, also
    when the rest of setUp fails."""
    desktop.__enter__()
    test.addCleanup(desktop.__exit__, None, None, None)
    return desktop
