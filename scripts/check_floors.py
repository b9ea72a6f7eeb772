#!/usr/bin/env python3
"""Fails when the folders of kez reach where their floor does not let them.

Each folder with a CMakeLists.txt is one library; the folder libraries it
names there (kez_frame, kez_fileutils, ...; kez_testharness stands for
tests/) are the folders its sources may include, besides its own.

The floors come from the table under "## Floors" in CONTRIBUTING.md, top row
first; within a row, "then" separates a lower group from the next higher
one. Every folder but tests/ and fuzz/ stands on one floor, and none names
or includes a folder on a higher floor.

Folders of one floor may stand on each other (archive/ on fileutils/), but
never both ways: a cycle of folders that name or include each other, over
any number of steps, fails as well.

tests/ (the harness and its fixtures) is for tests alone: only test sources
(*_test.cc), test fixtures (*_fixture.h) and tests/ itself may include it,
whatever a folder's CMakeLists.txt names for its test binaries. fuzz/ is
exempt: each fuzz target links the folders its includes name.

The index of frame/ in CONTRIBUTING.md (the table under "## frame/") names
every header of frame/, and only headers that exist.

Run from anywhere: scripts/check_floors.py [ROOT]. Prints one line per
fault and exits 1 when there is one.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else __file__).resolve()
if root.is_file():
    root = root.parent.parent

EXEMPT = {"fuzz"}
HARNESS = "tests"
ALIASES = {"testharness": HARNESS}
include_re = re.compile(r'^\s*#\s*include\s+"([a-z0-9_]+)/', re.M)
library_re = re.compile(r"\bkez_([a-z0-9_]+)\b")
folder_re = re.compile(r"`([a-z0-9_]+)/`")
header_re = re.compile(r"`([a-z0-9_/]+\.h)`")

guide_path = root / "CONTRIBUTING.md"
guide = guide_path.read_text()
bad = []


def table_rows(heading):
    """The body rows of the first table under the heading, as lists of cells."""
    lines = guide.splitlines()
    try:
        at = next(i for i, l in enumerate(lines) if l.startswith(heading))
    except StopIteration:
        bad.append(f"{guide_path.name}: no section {heading!r}")
        return []
    rows = []
    for line in lines[at + 1:]:
        if line.startswith("## "):
            break
        if line.startswith("|"):
            rows.append([c.strip() for c in line.strip().strip("|").split("|")])
        elif rows:
            break
    # The header row and the rule under it.
    return rows[2:]


def floor_ranks():
    """Each folder's floor, 0 for the ground and higher further up."""
    groups = []
    for row in reversed(table_rows("## Floors")):
        if len(row) < 2:
            continue
        for part in re.split(r"\bthen\b", row[1]):
            names = folder_re.findall(part)
            if names:
                groups.append(names)
    return {name: rank for rank, names in enumerate(groups) for name in names}


def is_test_source(src):
    return src.name.endswith("_test.cc") or src.name.endswith("_fixture.h")


folders = {p.parent.name: p for p in root.glob("*/CMakeLists.txt")}
ranks = floor_ranks()
for folder in sorted(folders):
    if folder not in EXEMPT and folder != HARNESS and folder not in ranks:
        bad.append(f"{folder}/: on no floor of the table in {guide_path.name}")
for name in sorted(ranks):
    if name not in folders:
        bad.append(f"{guide_path.name}: the floors name {name}/, which is no folder")


def above(target, folder):
    return target in ranks and folder in ranks and ranks[target] > ranks[folder]


# Which folders each folder stands on: those its CMakeLists.txt names and
# those its sources include, tests/ left out.
stands_on = {}

for folder, cmake in sorted(folders.items()):
    if folder in EXEMPT:
        continue
    named = {ALIASES.get(n, n) for n in library_re.findall(cmake.read_text())}
    declared = {n for n in named if n in folders} | {folder}
    stands_on[folder] = {n for n in declared if n not in (folder, HARNESS) and n not in EXEMPT}
    for target in sorted(declared):
        if above(target, folder):
            bad.append(f"{folder}/CMakeLists.txt: names {target}/, a floor above {folder}/")
    for src in sorted(cmake.parent.rglob("*")):
        if src.suffix not in (".cc", ".h", ".inc") or not src.is_file():
            continue
        allowed = set(declared)
        if folder != HARNESS and not is_test_source(src):
            allowed.discard(HARNESS)
        if is_test_source(src):
            allowed.add(HARNESS)
        text = src.read_text(errors="replace")
        for m in include_re.finditer(text):
            target = m.group(1)
            if target in folders and target not in (folder, HARNESS) and target not in EXEMPT:
                stands_on[folder].add(target)
            if target not in folders or target in allowed:
                continue
            line = text.count("\n", 0, m.start()) + 1
            where = f"{src.relative_to(root)}:{line}: includes {target}/"
            if target == HARNESS:
                bad.append(f"{where}, which only tests may include")
            elif above(target, folder):
                bad.append(f"{where}, a floor above {folder}/")
            else:
                bad.append(f"{where}, which {folder}/CMakeLists.txt does not declare")


def cycles():
    """The groups of folders that stand on each other (strongly connected
    components of more than one folder), each sorted."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(stands_on.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                found.append(sorted(group))

    for v in sorted(stands_on):
        if v not in index:
            visit(v)
    return sorted(found)


for group in cycles():
    names = ", ".join(f"{g}/" for g in group)
    bad.append(f"{names}: stand on each other (a cycle); a helper both need goes down a floor")

# The index of frame/: one row per header, each header once.
listed = []
for row in table_rows("## frame/"):
    listed += header_re.findall(row[0]) if row else []
headers = sorted(str(h.relative_to(root / "frame")) for h in (root / "frame").rglob("*.h"))
for h in headers:
    if h not in listed:
        bad.append(f"{guide_path.name}: the index of frame/ lacks {h}")
for h in sorted(set(listed)):
    if h not in headers:
        bad.append(f"{guide_path.name}: the index of frame/ lists {h}, which frame/ does not hold")
for h in sorted({h for h in listed if listed.count(h) > 1}):
    bad.append(f"{guide_path.name}: the index of frame/ lists {h} more than once")

for b in bad:
    print(b, file=sys.stderr)
sys.exit(1 if bad else 0)
