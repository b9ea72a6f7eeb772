#!/usr/bin/env python3
"""Writes program/startup_order.txt: the code and data every start of kez
touches before and after its applet (the C library's start and end, the
dispatcher, the hardening, the seccomp filter), in the order the linker is
asked to lay them out, so that they share a few pages and a short-lived
applet takes few page faults. Every resolver of a function chosen by
processor runs at the start of a static program, so all of them are listed.

  program/startup_order.py [KEZ]      (default build/kez; needs valgrind)

The applets' own handlers are left out. The string functions the C library
picks by processor at start get every variant of theirs, since the
processor that makes the list need not be the one that runs kez. Symbols
the linker no longer finds are skipped by it, so a stale list costs only
page faults, never a wrong program.
"""
import bisect
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The common road alone: the code of kez is laid out by whole files, so an
# applet's run would pull its whole file in.
RUNS = [["true"]]
# The filter cannot be installed under valgrind: its road is named here.
FILTER = ["_ZN3kez20installSeccompFilterEv", "_ZN3kez14seccompProgramEv", "syscall",
          "_ZN3kez21seccompDeniedSyscallsE"]
VARIANT = re.compile(r"^(__[a-z]+)_(sse2|sse4|ssse3|avx|evex|erms|unaligned)")
# The string functions every start calls, whatever the processor that made
# the list chose for them.
CORE = {"__memmove", "__memcpy", "__mempcpy", "__memset", "__memcmp", "__strlen", "__strcmp",
        "__strchr", "__strrchr", "__strncmp", "__strcspn", "__stpcpy", "__wmemset", "__memrchr"}
HANDLER = re.compile(r"^_ZN3kez\d+cmd")


def functions(kez, run, tmp):
    out = os.path.join(tmp, "callgrind.out")
    subprocess.run(["valgrind", "--tool=callgrind", "--demangle=no", "--callgrind-out-file=" + out,
                    kez, "--no-seccomp", *run], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    names = []
    for line in open(out, encoding="utf-8", errors="replace"):
        m = re.match(r"^c?fn=\(\d+\) (.+)$", line.rstrip("\n"))
        if m and not m.group(1).startswith("0x") and "below main" not in m.group(1):
            names.append(m.group(1))
    return names


def data(kez, run, tmp, symbols):
    log = os.path.join(tmp, "lackey.txt")
    subprocess.run(["valgrind", "--tool=lackey", "--trace-mem=yes", "--log-file=" + log,
                    kez, "--no-seccomp", *run], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    starts = [s[0] for s in symbols]
    names = []
    for line in open(log, encoding="utf-8", errors="replace"):
        if line[:3] not in (" L ", " S ", " M "):
            continue
        addr = int(line.split()[1].split(",")[0], 16)
        i = bisect.bisect_right(starts, addr) - 1
        if i >= 0 and addr < symbols[i][0] + max(symbols[i][1], 1):
            names.append(symbols[i][2])
    return names


def main():
    kez = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "kez"))
    nm = subprocess.run(["nm", "-S", "-n", "--defined-only", kez], capture_output=True, text=True,
                        check=True).stdout.splitlines()
    symbols, everything, byAddress, resolvers = [], [], {}, []
    for line in nm:
        f = line.split()
        if len(f) == 4:
            everything.append(f[3])
            byAddress.setdefault(f[0], []).append(f[3])
            if f[2] in "dDbBrRvVuV":
                symbols.append((int(f[0], 16), int(f[1], 16), f[3]))
            if f[2] == "i":
                resolvers.append(f[0])
    symbols.sort()
    with tempfile.TemporaryDirectory() as tmp:
        code, objects = [], []
        for run in RUNS:
            code += functions(kez, run, tmp)
            objects += data(kez, run, tmp, symbols)
    wanted = ["_start", "_init", "_fini"] + [n for n in code + FILTER if not HANDLER.match(n)]
    wanted += [n for a in resolvers for n in byAddress[a]]
    wanted += [n for n in objects if not HANDLER.match(n)]
    # The variants last: only one of each runs, and the rest must not push
    # what always runs apart.
    bases = CORE | {m.group(1) for n in wanted for m in [VARIANT.match(n)] if m}
    wanted = [n for n in wanted if not VARIANT.match(n)]
    wanted += [n for n in everything if (m := VARIANT.match(n)) and m.group(1) in bases]
    seen, order = set(), []
    for n in wanted:
        if n not in seen:
            seen.add(n)
            order.append(n)
    with open(os.path.join(ROOT, "program", "startup_order.txt"), "w") as f:
        f.write("\n".join(order) + "\n")
    print(f"{len(order)} symbols")


if __name__ == "__main__":
    main()
