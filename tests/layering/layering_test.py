#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The layers' arrows, read from the sources; and script values kept where
the script engine's collector does not look.

Every #include of the tree's own C++ files is an arrow from the folder of
the file that includes to the folder of the file included. The table below
is the design's layer table: a folder may include its own files and those of
the folders it names, nothing else. A folder missing from the table (tests/,
bench/) may include anything.

    layering_test.py --root <source tree>
"""

import argparse
import os
import re
import sys
import tempfile
import unittest
from dataclasses import dataclass

# Folder -> the folders, sub-folders or files it may include. "*" is
# everything.
MAY_INCLUDE = {
    "app": ["*"],
    "host": ["platform"],
    "engine": ["host", "synth", "composer", "platform"],
    # The audio output is all of the platform the sound code may see.
    "synth": ["platform/audio"],
    "composer": ["synth"],
    # The tray, as platform/system.h hands it over, and the runtime every
    # layer above the platform uses: the main loop, the queues and the log.
    "menubar": ["host", "platform/tray", "platform/core", "platform/system.h"],
    # System libraries only.
    "platform": [],
    # The offline renderer: the engine and its graph, without the script
    # host or the application.
    "tools": ["engine", "synth", "composer", "platform"],
    # The key service: the platform's keyboard reading and its filter, so
    # that the service and Varnelo's own evdev monitor count alike, and the
    # protocol its client in the platform speaks; nothing of the program's
    # event loop, script host or desktop.
    "service": ["platform/keys/key_press_reader.h", "platform/keys/keyboard_directory.h",
                "platform/keys/key_service_protocol.h"],
}

# System headers a folder must not include, whatever the table says: the
# sound code knows nothing of the script host, of GLib or of D-Bus.
FORBIDDEN_SYSTEM = {
    "synth": r"^(glib|gio|dbus|libdbusmenu|JavaScriptCore|jsc)\b",
    "composer": r"^(glib|gio|dbus|libdbusmenu|JavaScriptCore|jsc)\b",
    # The engine reaches the event loop and the sound device only through
    # platform/system's interfaces.
    "engine": r"^(glib|gio|SDL2?)\b",
    # The key service runs apart from the desktop, with the fewest libraries
    # a keyboard reader can have.
    "service": r"^(glib|gio|dbus|libdbusmenu|JavaScriptCore|jsc|X11|SDL2?|pulse)\b",
}

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
SKIPPED_FOLDERS = {"build", "node_modules", ".git"}
INCLUDE = re.compile(r'^\s*#\s*include\s*(["<])([^">]+)[">]')


@dataclass(frozen=True)
class Arrow:
    source: str  # the including file, relative to the root
    line: int
    target: str  # as written in the #include
    system: bool


def arrows(root):
    """Every #include of every C++ file under the table's folders."""
    for folder in sorted(MAY_INCLUDE):
        top = os.path.join(root, folder)
        for here, dirs, files in os.walk(top):
            dirs[:] = sorted(d for d in dirs if d not in SKIPPED_FOLDERS)
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(here, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, text in enumerate(f, start=1):
                        match = INCLUDE.match(text)
                        if match:
                            yield Arrow(os.path.relpath(path, root), number, match.group(2),
                                        match.group(1) == "<")


def included_path(root, arrow):
    """The included file relative to the root: beside the includer first
    (a bare "name.h"), else from the top of the tree."""
    beside = os.path.join(os.path.dirname(arrow.source), arrow.target)
    if os.path.exists(os.path.join(root, beside)):
        return os.path.normpath(beside)
    return os.path.normpath(arrow.target)


def allowed(folder, target):
    if target == folder or target.startswith(folder + "/"):
        return True
    for entry in MAY_INCLUDE[folder]:
        if entry in ("*", target) or target.startswith(entry + "/"):
            return True
    return False


def forbidden_arrows(root):
    """(arrow, reason) for each arrow the table forbids, and the set of
    folders that had at least one arrow."""
    found, seen = [], set()
    for arrow in arrows(root):
        folder = arrow.source.split("/", 1)[0]
        seen.add(folder)
        if arrow.system:
            pattern = FORBIDDEN_SYSTEM.get(folder)
            if pattern and re.search(pattern, arrow.target):
                found.append((arrow, f"{folder}/ includes no <{arrow.target}>"))
            continue
        target = included_path(root, arrow)
        if not allowed(folder, target):
            rule = ", ".join(f"{entry}/" for entry in MAY_INCLUDE[folder]) or "no other folder"
            found.append((arrow, f"{folder}/ may include {rule}"))
    return found, seen


# Script values: the collector finds those native code holds by scanning the
# stack only, so one kept in a member, a container or a static must be held
# through jsc::Protected (or jsc::ArgumentList, on the stack). These shapes
# of a raw JSValueRef or JSObjectRef kept beyond a function's locals are
# refused in the folders that run script; a line that is such a holder on
# purpose says why after "script-value-ok:".
SCRIPT_FOLDERS = ("host", "app", "engine", "menubar")
RAW_SCRIPT_VALUE = re.compile(
    r"\b(?:vector|map|unordered_map|multimap|set|unordered_set|list|deque|array|optional"
    r"|pair|tuple|shared_ptr|unique_ptr)\s*<[^;{}()>]*\bJS(?:Value|Object)Ref\b"  # a container
    r"|^\s*(?:const\s+)?JS(?:Value|Object)Ref\s+\w+_\s*(?:=[^;]*)?;"  # a member
    r"|\bstatic\s+(?:const\s+)?JS(?:Value|Object)Ref\s+\w+\s*(?:=|;|\{)")  # a static


def raw_script_values(root):
    """(path, line number, text) of each raw script value kept on the heap."""
    for folder in SCRIPT_FOLDERS:
        for here, dirs, files in os.walk(os.path.join(root, folder)):
            dirs[:] = sorted(d for d in dirs if d not in SKIPPED_FOLDERS)
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(here, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, text in enumerate(f, start=1):
                        code = text.split("//", 1)[0]
                        if RAW_SCRIPT_VALUE.search(code) and "script-value-ok:" not in text:
                            yield os.path.relpath(path, root), number, text.strip()


def describe(found):
    return "\n".join(f"{a.source}:{a.line}: includes \"{a.target}\": {why}" for a, why in found)


class TheTree(unittest.TestCase):
    root = None

    def test_every_include_follows_the_layer_table(self):
        found, seen = forbidden_arrows(self.root)
        if found:
            self.fail("arrows the layer table forbids:\n" + describe(found))
        # A scan that read nothing would pass too: each layer here has files.
        present = {f for f in MAY_INCLUDE if os.path.isdir(os.path.join(self.root, f))}
        self.assertEqual(present - seen, set(), "folders whose includes were not read")


    def test_no_raw_script_value_is_kept_where_the_collector_does_not_look(self):
        found = list(raw_script_values(self.root))
        if found:
            self.fail("raw script values kept outside the stack (hold them through "
                      "jsc::Protected or jsc::ArgumentList):\n" +
                      "\n".join(f"{p}:{n}: {t}" for p, n, t in found))


class TheScriptValueCheck(unittest.TestCase):
    """The script-value check on lines it must refuse and lines it must let by."""

    CASES = [
        ("std::vector<JSValueRef> args;", True),
        ("    std::map<std::string, JSObjectRef> objects_;", True),
        ("std::optional<JSValueRef> kept;", True),
        ("    JSObjectRef receiver_ = nullptr;", True),
        ("    static JSValueRef cached = nullptr;", True),
        ("    jsc::Protected receiver_;", False),
        ("    std::map<std::string, jsc::Protected> objects_;", False),
        ("    JSValueRef exception = nullptr;", False),
        ("static JSValueRef now(ScriptRuntime& runtime, JSContextRef c);", False),
        ("using Function = std::function<JSValueRef(JSContextRef ctx)>;", False),
        ("std::optional<Value> convert(JSContextRef ctx, JSValueRef v);", False),
        ("std::vector<std::pair<int, JSObjectRef>> pairs;", True),
        ("    // std::vector<JSValueRef> in a comment", False),
        ("    std::array<JSValueRef, 6> held_{};  // script-value-ok: on the stack", False),
    ]

    def test_refuses_each_raw_holder_and_nothing_else(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "host"))
            with open(os.path.join(root, "host", "cases.h"), "w", encoding="utf-8") as f:
                f.write("\n".join(text for text, _ in self.CASES) + "\n")
            found = {n for _, n, _ in raw_script_values(root)}
            expected = {i + 1 for i, (_, bad) in enumerate(self.CASES) if bad}
            self.assertEqual(found, expected)


class TheCheck(unittest.TestCase):
    """The check itself, on a small tree with the faults it must find."""

    FILES = {
        # (path, text): forbidden?
        ("host/value.h", '#include "engine/relaxed.h"\n'): True,
        ("synth/voice.cpp", '#include "platform/core/log.h"\n'): True,
        ("synth/graph.cpp", "#include <gio/gio.h>\n"): True,
        ("composer/tick.cpp", '#include "host/value.h"\n'): True,
        ("platform/tray/tray.cpp", '#  include "menubar/item.h"\n'): True,
        ("menubar/item.cpp", '#include "platform/keys/key_monitor.h"\n'): True,
        ("engine/relaxed.h", '#include "host/value.h"\n#include "synth/voice.h"\n'): False,
        ("synth/voice.h", '#include "platform/audio/audio_output.h"\n#include <atomic>\n'): False,
        ("menubar/item.h", '#include "platform/tray/tray.h"\n#include "platform/core/log.h"\n'):
            False,
        ("app/main.cpp", '#include "tests/anything.h"\n#include "engine/relaxed.h"\n'): False,
        ("platform/core/log.cpp", '#include "log.h"\n#include <glib.h>\n'): False,
        ("platform/core/log.h", '// #include "engine/relaxed.h"\n'): False,
        ("tests/engine/relaxed_test.cpp", '#include "app/main.h"\n'): False,
    }

    def test_finds_each_forbidden_arrow_and_nothing_else(self):
        with tempfile.TemporaryDirectory() as root:
            for (path, text) in self.FILES:
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                    f.write(text)
            found, _ = forbidden_arrows(root)
            expected = sorted(path for (path, _), bad in self.FILES.items() if bad)
            self.assertEqual(sorted(a.source for a, _ in found), expected, describe(found))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True, help="the source tree")
    args, rest = parser.parse_known_args()
    TheTree.root = os.path.abspath(args.root)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
