#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The version is defined once, in CMakeLists.txt's project(); every other
place that states it (the program's --version, the Debian changelog, the
AppStream release list) must say the same. And the AppStream screenshots must
point at files that are really in the repository.

Usage: release_metadata_test.py --source DIR --version X.Y.Z --program FILE
"""

from __future__ import annotations

import argparse
import os
import re
import struct
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ElementTree

OPTIONS = argparse.Namespace(source=None, version=None, program=None)
METAINFO = "data/org.varnelo.varnelo.metainfo.xml"


def metainfo() -> ElementTree.Element:
    return ElementTree.parse(os.path.join(OPTIONS.source, METAINFO)).getroot()


def png_size(path: str) -> tuple[int, int]:
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path} is not a PNG")
    return struct.unpack(">II", head[16:24])


class TheVersionIsTheSameEverywhere(unittest.TestCase):

    def test_the_program_the_changelog_and_the_metainfo_state_the_project_version(self):
        shown = subprocess.run([OPTIONS.program, "--version"], capture_output=True, text=True, timeout=10)
        self.assertEqual(shown.stdout.strip(), f"varnelo {OPTIONS.version}")

        with open(os.path.join(OPTIONS.source, "debian/changelog")) as f:
            top = f.readline()
        entry = re.match(r"varnelo \(([^)]+)\) \S+; urgency=\w+$", top.strip())
        self.assertIsNotNone(entry, f"debian/changelog starts with {top!r}")
        self.assertEqual(entry.group(1), OPTIONS.version,
                         "debian/changelog's newest entry is not for the project's version")

        releases = metainfo().findall("releases/release")
        self.assertTrue(releases, "the metainfo lists no release")
        # AppStream lists the newest release first.
        self.assertEqual(releases[0].get("version"), OPTIONS.version,
                         "the metainfo's newest release is not the project's version")
        self.assertRegex(releases[0].get("date", ""), r"^\d{4}-\d{2}-\d{2}$")


class TheScreenshotsAreInTheRepository(unittest.TestCase):

    def test_every_screenshot_url_names_a_png_of_the_stated_size_in_the_checkout(self):
        root = metainfo()
        repository = root.findtext("url[@type='vcs-browser']")
        found = re.fullmatch(r"https://github\.com/([^/]+)/([^/]+)", repository or "")
        self.assertIsNotNone(found, f"vcs-browser URL {repository!r} is not a repository's page")
        raw = f"https://raw.githubusercontent.com/{found.group(1)}/{found.group(2)}/main/"

        images = root.findall("screenshots/screenshot/image")
        self.assertTrue(images, "the metainfo has no screenshot")
        for image in images:
            url = image.text.strip()
            self.assertTrue(url.startswith(raw), f"{url} is not in {repository}")
            path = os.path.join(OPTIONS.source, url[len(raw):])
            self.assertTrue(os.path.isfile(path), f"{url} names {path}, which is not in the checkout")
            self.assertEqual(png_size(path), (int(image.get("width")), int(image.get("height"))), url)


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--program", required=True)
    known, rest = parser.parse_known_args()
    OPTIONS.source, OPTIONS.version, OPTIONS.program = known.source, known.version, known.program
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
