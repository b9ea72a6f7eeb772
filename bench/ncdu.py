#!/usr/bin/env python3
"""Times kez ncdu from its start to its first screen against the machine's
du -s of the same tree: 200,000 entries (200 directories of 999 small files
each, plus the directories), made fresh in a temporary directory.

  bench/ncdu.py [-n RUNS] [--kez PATH]

ncdu runs on a pseudo-terminal of 80 by 24; its time ends when the footer of
the first screen has arrived, and it is then sent "q". du's time ends when it
exits, its output going to a file. Both sides run alternately with LC_ALL=C;
prints the median of each side and the median of the per-round ratios
ncdu/du (below 1 means ncdu reaches its first screen sooner).
"""
import argparse
import fcntl
import os
import pty
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENV = {"PATH": "/usr/bin:/bin", "LC_ALL": "C", "TERM": "xterm"}


def make_tree(top):
    for d in range(200):
        sub = os.path.join(top, "d%03d" % d)
        os.makedirs(sub)
        for f in range(999):
            with open(os.path.join(sub, "f%03d" % f), "w") as out:
                out.write("x")


def time_ncdu(kez, tree):
    pid, fd = pty.fork()
    if pid == 0:
        fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        os.execve(kez, [kez, "ncdu", tree], ENV)
    start = time.perf_counter()
    seen = b""
    while b"Total disk usage" not in seen:
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            chunk = b""
        if not chunk:
            sys.exit("ncdu ended before its first screen: %r" % seen[-200:])
        seen = seen[-100:] + chunk
    elapsed = time.perf_counter() - start
    os.write(fd, b"q")
    try:
        while os.read(fd, 65536):
            pass
    except OSError:
        pass
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    if status != 0:
        sys.exit("ncdu ended with status %d" % status)
    return elapsed


def time_du(du, tree, out):
    with open(out, "wb") as f:
        start = time.perf_counter()
        subprocess.check_call([du, "-s", tree], stdout=f, env=ENV)
        return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("-n", "--runs", type=int, default=7)
    ap.add_argument("--kez", default=os.path.join(ROOT, "build", "kez"))
    a = ap.parse_args()
    du = shutil.which("du", path="/usr/bin:/bin")
    if du is None:
        sys.exit("the machine has no du")
    with tempfile.TemporaryDirectory(prefix="kez-bench-") as tmp:
        tree = os.path.join(tmp, "t")
        make_tree(tree)
        out = os.path.join(tmp, "out")
        time_ncdu(a.kez, tree)  # warm the caches
        time_du(du, tree, out)
        ours, theirs, ratios = [], [], []
        for i in range(a.runs):
            if i % 2 == 0:
                x = time_ncdu(a.kez, tree)
                y = time_du(du, tree, out)
            else:
                y = time_du(du, tree, out)
                x = time_ncdu(a.kez, tree)
            ours.append(x)
            theirs.append(y)
            ratios.append(x / y)
    print("kez ncdu, first screen: median %.1f ms" % (statistics.median(ours) * 1e3))
    print("du -s:                  median %.1f ms" % (statistics.median(theirs) * 1e3))
    print("ratio ncdu/du (median of %d): %.3f" % (a.runs, statistics.median(ratios)))


if __name__ == "__main__":
    main()
