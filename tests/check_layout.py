"""Checks that the README's Layout table names every tracked file, and that
each of its rows still names one.

A row's first column holds paths in backticks: a file, a folder ending in
"/" (everything below it), a name with "{a,b}" (each of them) or a "*"
(within one folder).  Exits 77 (skipped) outside a git checkout, where
there is no list of tracked files to hold the table against.
"""

from __future__ import annotations

import re
import subprocess
import sys
from fnmatch import fnmatchcase
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def layout_paths(readme: str) -> list[str]:
    """The paths named in the first column of the Layout table's rows."""
    section = re.search(r"^## Layout\n(.*?)(?=^## |\Z)", readme, re.M | re.S)
    if not section:
        sys.exit("README.md has no Layout section")
    paths = []
    for line in section.group(1).splitlines():
        cells = line.split("|")
        if len(cells) < 3 or set(cells[1].strip()) <= set("-"):
            continue
        paths += re.findall(r"`([^`]+)`", cells[1])
    return paths[1:] if paths[:1] == ["path"] else paths


def expand(path: str) -> list[str]:
    """A path with "{a,b}" as the paths it stands for."""
    brace = re.search(r"\{([^{}]*)\}", path)
    if not brace:
        return [path]
    return [out for alt in brace.group(1).split(",")
            for out in expand(path[:brace.start()] + alt + path[brace.end():])]


def covers(pattern: str, file: str) -> bool:
    if pattern.endswith("/"):
        return file.startswith(pattern)
    if "*" in pattern:
        return pattern.count("/") == file.count("/") and fnmatchcase(file, pattern)
    return file == pattern


def main() -> int:
    listed = subprocess.run(["git", "-C", str(ROOT), "ls-files"], capture_output=True, text=True)
    if listed.returncode != 0:
        print("not a git checkout: nothing to check against", file=sys.stderr)
        return 77
    tracked = listed.stdout.splitlines()
    patterns = [p for path in layout_paths((ROOT / "README.md").read_text()) for p in expand(path)]
    if not tracked or not patterns:
        sys.exit(f"{len(tracked)} tracked files, {len(patterns)} paths in the Layout table")
    failed = False
    for file in tracked:
        if not any(covers(p, file) for p in patterns):
            print(f"not in README.md's Layout table: {file}")
            failed = True
    for p in patterns:
        if not any(covers(p, file) for file in tracked):
            print(f"README.md's Layout table names what is not tracked: {p}")
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
