#!/usr/bin/env python3
"""Fails when code of kez can put a descriptor of its own on 0, 1 or 2.

A kez process never has a free standard descriptor: the dispatcher holds
each closed one with a stand-in before anything is opened, so every open,
pipe, socket or event descriptor gets a number above 2 by itself
(frame/descriptors.h). What can still undo that is code that frees a
standard descriptor or puts something on it: a close of 0, 1 or 2, or a
dup2 or dup3 (as a call or as a raw system call), or freopen. Those belong
in frame/descriptors.cc (placeOnStandard, closeStandard) and in the code
that runs in a child before its exec, which sets up the descriptors of the
program it becomes. The files allowed them are listed below with the reason;
any other place fails, named with its line.

Tests, test fixtures and fuzz targets are not kez's own code and are not
looked at.

Run from anywhere: scripts/check_descriptors.py [ROOT]. Prints one line per
fault and exits 1 when there is one.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else __file__).resolve()
if root.is_file():
    root = root.parent.parent

ALLOWED = {
    "frame/descriptors.cc": "the home of the rule",
    "frame/terminal_take.cc": "runs in a child before its exec",
    "process/program_start.cc": "runs in a child before its exec",
    "sysadmin/init_console.cc": "the message line's own descriptor (above 2)"
    " reopened under its number",
}
SKIPPED_DIRS = {"tests", "fuzz", "bench", "scripts"}

standard = r"\s*(?:0|1|2|STDIN_FILENO|STDOUT_FILENO|STDERR_FILENO)\s*"
patterns = [
    (re.compile(r"\bdup[23]\s*\(|\bSYS_dup[23]\b"), "dup2 or dup3"),
    (re.compile(r"\bclose\s*\(" + standard + r"\)"), "close of a standard descriptor"),
    (re.compile(r"\bSYS_close\s*,(" + standard + r")[,)]"), "close of a standard descriptor"),
    (re.compile(r"\bfreopen\s*\("), "freopen"),
]
comment_re = re.compile(r"//.*$")

bad = []
for path in sorted(root.rglob("*")):
    if path.suffix not in (".cc", ".h") or not path.is_file():
        continue
    rel = path.relative_to(root).as_posix()
    top = rel.split("/", 1)[0]
    if top in SKIPPED_DIRS or top.startswith("build") or top.startswith("."):
        continue
    if rel.endswith("_test.cc") or rel.endswith("_fixture.h") or rel in ALLOWED:
        continue
    for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
        code = comment_re.sub("", line)
        for pattern, what in patterns:
            if pattern.search(code):
                bad.append(f"{rel}:{number}: {what} outside frame/descriptors.cc"
                           " (use placeOnStandard or closeStandard)")

for line in bad:
    print(line)
sys.exit(1 if bad else 0)
