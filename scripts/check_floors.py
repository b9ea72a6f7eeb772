#!/usr/bin/env python3
"""Fails when a source includes a header from a folder that its own folder's
CMake target does not declare.

Each folder with a CMakeLists.txt is one library; the folder libraries it
names there (kez_frame, kez_fileutils, ...; kez_testharness stands for
tests/) are the folders its sources may include, besides its own. Test
sources (*_test.cc) and test fixtures (*_fixture.h) may also include tests/.
fuzz/ is exempt: each fuzz target links the folders its includes name.

Run from anywhere: scripts/check_floors.py [ROOT]. Prints one line per
offending include and exits 1 when there is one.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else __file__).resolve()
if root.is_file():
    root = root.parent.parent

EXEMPT = {"fuzz"}
ALIASES = {"testharness": "tests"}
include_re = re.compile(r'^\s*#\s*include\s+"([a-z0-9_]+)/', re.M)
library_re = re.compile(r"\bkez_([a-z0-9_]+)\b")

folders = {p.parent.name: p for p in root.glob("*/CMakeLists.txt")}
bad = []
for folder, cmake in sorted(folders.items()):
    if folder in EXEMPT:
        continue
    named = {ALIASES.get(n, n) for n in library_re.findall(cmake.read_text())}
    declared = {n for n in named if n in folders} | {folder}
    for src in sorted(cmake.parent.rglob("*")):
        if src.suffix not in (".cc", ".h", ".inc") or not src.is_file():
            continue
        allowed = set(declared)
        if src.name.endswith("_test.cc") or src.name.endswith("_fixture.h"):
            allowed.add("tests")
        text = src.read_text(errors="replace")
        for m in include_re.finditer(text):
            target = m.group(1)
            if target in folders and target not in allowed:
                line = text.count("\n", 0, m.start()) + 1
                rel = src.relative_to(root)
                bad.append(f"{rel}:{line}: includes {target}/, which {folder}/CMakeLists.txt does not declare")

for b in bad:
    print(b, file=sys.stderr)
sys.exit(1 if bad else 0)
