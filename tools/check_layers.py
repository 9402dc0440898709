#!/usr/bin/env python3
"""Checks every #include "..." line under src/ against the table of layers.

A layer may include its own headers and those of the layers beneath it, nothing else. The build
enforces the same for what it compiles (each library's include root shows only what it links);
this check also covers headers no source includes yet and sources built into another target, and
names the offending line. Exit status 1 and one line per wrong include when any is found.

Usage: check_layers.py [SRC_DIR]   (default: the src/ folder beside this script's folder)
"""

import pathlib
import re
import sys

# The layers from the bottom up, each with the layers it may include besides itself. The core is
# five layers: js (Node.js semantics), its records (the request, the result and the values both
# carry), fs (files), exec (processes), and the dispatcher on top.
CORE = ["core/js", "core/records", "core/fs", "core/exec", "core/dispatch"]
ALLOWED = {
    "base": [],
    "url": ["base"],
    "core/js": ["base", "url"],
    "core/records": ["base", "url", "core/js"],
    "core/fs": ["base", "url", "core/js", "core/records"],
    "core/exec": ["base", "url", "core/js", "core/records", "core/fs"],
    "core/dispatch": ["base", "url", "core/js", "core/records", "core/fs", "core/exec"],
    "conn": ["base", "url", *CORE],
    "sandbox_exec": ["base", "url", *CORE],
    "api": ["base", "url", *CORE, "conn"],
    "browser": ["base", "url", *CORE],
    "host": ["base", "url", *CORE, "conn", "api", "browser"],
    "ffi": ["base", "url", *CORE, "conn", "api", "browser", "host"],
    # The application reaches everything below it through the library interface.
    "app": ["base", "ffi"],
    "app/qt": ["base", "ffi", "app"],
    "update_swap": ["base"],
}

# The core's dispatcher: the core object and the browser slot it holds.
DISPATCH_FILES = {"core/core.hpp", "core/core.cpp", "core/core_browser.hpp", "core/core_browser.cpp"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(rel: str) -> str | None:
    """The layer of a path relative to src/, or None for a path outside every layer."""
    if rel in DISPATCH_FILES:
        return "core/dispatch"
    if rel == "app/main.cpp":  # the companion executable, built on the Qt layer
        return "app/qt"
    parts = rel.split("/")
    if parts[0] == "core":
        if len(parts) == 2:
            return "core/records"
        return "core/" + parts[1] if "core/" + parts[1] in ALLOWED else None
    if parts[0] == "app" and len(parts) > 2 and parts[1] == "qt":
        return "app/qt"
    return parts[0] if parts[0] in ALLOWED else None


def violations(src: pathlib.Path):
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".in") or not path.is_file():
            continue
        rel = path.relative_to(src).as_posix()
        own = layer_of(rel)
        if own is None:
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = layer_of(match.group(1))
            if target is None or target == own or target in ALLOWED[own]:
                continue
            yield f"{rel}:{number}: {own} may not include {match.group(1)} ({target})"


def main() -> int:
    src = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src"
    found = list(violations(src))
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) against the layers; see docs/architecture.md", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
