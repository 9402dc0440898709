#!/usr/bin/env python3
"""Checks every #include line under src/ against the build's table of layers.

The build makes one include root per layer (a folder of links to that layer's files) and writes,
into its layers/table.txt, what each root holds and which roots each target is compiled with. A file
may include a header of src/ only when a root its target sees holds that header: its own layer or
one beneath it. Includes are written from src/; one written relative to the including file
("../conn/x.hpp", "x.hpp" beside it) is refused wherever it points, because the compiler finds it
beside the file before any include root, so no root could limit it. Files no target compiles (a
header nothing includes yet, a template) are checked as part of the root that holds them.

The build runs this check, and the test layers.Includes runs it again. Exit status 1 and one line
per wrong include when any is found.

Usage: check_layers.py TABLE [SRC_DIR]   (SRC_DIR defaults to the src/ folder beside this script's)
"""

import os
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
CHECKED = (".hpp", ".cpp", ".h", ".in")


class Root:
    """An include root: the files of src/`folder`, all but `skipped` entries or only `names`."""

    def __init__(self, name: str, folder: str, mode: str, entries: list[str]):
        self.name, self.folder, self.whole, self.entries = name, folder, mode == "except", set(entries)

    def holds(self, rel: str) -> bool:
        if not rel.startswith(self.folder + "/"):
            return False
        first = rel[len(self.folder) + 1 :].split("/")[0]
        return (first not in self.entries) if self.whole else (first in self.entries)


class Table:
    def __init__(self, path: pathlib.Path):
        self.roots: list[Root] = []
        self.sees: dict[str, list[str]] = {}
        self.compiled_by: dict[str, list[str]] = {}
        base = None
        for line in path.read_text(encoding="utf-8").splitlines():
            kind, _, rest = line.partition(" ")
            if kind == "roots":
                base = os.path.normpath(rest)
            elif kind == "holds":
                name, folder, mode, *entries = rest.split(" ")
                self.roots.append(Root(name, folder, mode, [e for e in entries if e]))
            elif kind == "compiles":
                target, *files = rest.split(" ")
                for f in files:
                    self.compiled_by.setdefault(f, []).append(target)
            elif kind == "sees":
                target, *dirs = rest.split("\t")
                self.sees[target] = [os.path.basename(d) for d in dirs if os.path.dirname(os.path.normpath(d)) == base]

    def owner(self, rel: str) -> str | None:
        """The root whose folder holds the file; one holding only some named files otherwise."""
        holding = [r for r in self.roots if r.holds(rel)]
        holding.sort(key=lambda r: (not r.whole, -len(r.folder)))
        return holding[0].name if holding else None

    def targets_of(self, rel: str) -> list[str]:
        """The targets whose rules apply to a file: those that compile it, else its root's."""
        if rel in self.compiled_by:
            return self.compiled_by[rel]
        owner = self.owner(rel)
        return [owner] if owner in self.sees else []

    def visible(self, target: str, header: str) -> bool:
        return any(r.holds(header) for r in self.roots if r.name in self.sees[target])


def written_relative(src: pathlib.Path, rel: str, quote: str, header: str) -> bool:
    parts = header.split("/")
    if header.startswith("/") or "." in parts or ".." in parts:
        return True
    folder = os.path.dirname(rel)
    return quote == '"' and folder != "" and (src / folder / header).is_file()


def violations(table: Table, src: pathlib.Path):
    for path in sorted(src.rglob("*")):
        if path.suffix not in CHECKED or not path.is_file():
            continue
        rel = path.relative_to(src).as_posix()
        targets = table.targets_of(rel)
        if not targets:
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            quote, header = match.groups()
            if written_relative(src, rel, quote, header):
                yield f"{rel}:{number}: {header} is written relative to the file; write it from src/"
                continue
            if not (src / header).is_file():
                continue  # not a header of src/: the system's, a library's or a generated one
            for target in targets:
                if not table.visible(target, header):
                    yield f"{rel}:{number}: {target} may not include {header} ({table.owner(header)})"


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    table = Table(pathlib.Path(sys.argv[1]))
    src = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else pathlib.Path(__file__).resolve().parent.parent / "src"
    found = list(violations(table, src))
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) against the layers; see docs/architecture.md", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
