#!/usr/bin/env python3
"""Times a kez applet against the machine's own tool of the same name.

  bench/compare.py [-n RUNS] [-r REPEAT] [--input FILE] [--kez PATH] APPLET [ARGS...]
  bench/compare.py [-n RUNS] [-r REPEAT] --pair 'KEZ COMMAND' 'OTHER COMMAND'

--setup 'SHELL COMMAND' runs before every start of either side, untimed (for
commands that use up their input, such as a recursive removal).

Both sides run alternately RUNS times, each run being REPEAT back-to-back
starts of the command (so that very short commands are measurable); standard
input comes from FILE (or /dev/null), standard output goes to a file, both
sides get LC_ALL=C and one thread. Prints the median time of each side and the
median of the per-round ratios kez/other (below 1 means kez is faster).

--cpu (or KEZ_BENCH_CPU=1 in the environment, for the bench/ scripts) times
the processor time the command used (user and system, of it and its
children) instead of the time on the wall clock: on a machine that other work
keeps busy the wall clock mostly measures the wait for a processor.
"""
import argparse
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_cpu(argv, fin, fout, env):
    """Runs argv; returns (status, processor seconds of it and its children)."""
    proc = subprocess.Popen(argv, stdin=fin, stdout=fout, stderr=subprocess.DEVNULL, env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, usage.ru_utime + usage.ru_stime


def timed(argv, stdin_path, out_path, repeat, env, setup=None, want=None, cpu=False):
    """Seconds for REPEAT starts (processor seconds under CPU); each must end
    with status WANT (0 or 1 when WANT is None, as for a search that finds
    nothing). Returns (seconds, status)."""
    total = 0.0
    rc = None
    for _ in range(repeat):
        if setup:
            subprocess.check_call(setup, shell=True)
        # The previous output is removed untimed: truncating a large file
        # whose pages are still dirty would be charged to the next start.
        if os.path.exists(out_path):
            os.unlink(out_path)
        with open(stdin_path, "rb") as fin, open(out_path, "wb") as fout:
            if cpu:
                rc, seconds = run_cpu(argv, fin, fout, env)
                total += seconds
                failed = rc not in (0, 1) if want is None else rc != want
                if failed:
                    sys.exit(f"{shlex.join(argv)} exited with status {rc}")
                continue
            start = time.perf_counter()
            rc = subprocess.call(argv, stdin=fin, stdout=fout, stderr=subprocess.DEVNULL, env=env)
            total += time.perf_counter() - start
        failed = rc not in (0, 1) if want is None else rc != want
        if failed:
            sys.exit(f"{shlex.join(argv)} exited with status {rc}")
    return total, rc


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("-n", "--runs", type=int, default=11)
    ap.add_argument("-r", "--repeat", type=int, default=1)
    ap.add_argument("--input", default="/dev/null")
    ap.add_argument("--kez", default=os.path.join(ROOT, "build", "kez"))
    ap.add_argument("--pair", nargs=2, metavar=("KEZ_CMD", "OTHER_CMD"))
    ap.add_argument("--setup", metavar="SHELL_CMD")
    ap.add_argument("--cpu", action="store_true", default=os.environ.get("KEZ_BENCH_CPU") == "1")
    ap.add_argument("command", nargs=argparse.REMAINDER)
    a = ap.parse_args()

    if a.pair:
        ours, theirs = shlex.split(a.pair[0]), shlex.split(a.pair[1])
    else:
        if not a.command:
            ap.error("name an applet")
        applet, args = a.command[0], a.command[1:]
        other = shutil.which(applet, path="/usr/bin:/bin:/usr/sbin:/sbin")
        if other is None:
            sys.exit(f"the machine has no {applet}")
        ours, theirs = [a.kez, applet] + args, [other] + args

    env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C", "OMP_NUM_THREADS": "1"}
    with tempfile.TemporaryDirectory(prefix="kez-bench-") as tmp:
        out = os.path.join(tmp, "out")
        # Warm the caches; both sides must end alike (a status of 1 is no
        # failure for a search, but one side failing alone is).
        _, rc = timed(ours, a.input, out, 1, env, a.setup)
        _, rc_theirs = timed(theirs, a.input, out, 1, env, a.setup)
        if rc != rc_theirs:
            sys.exit(f"exit status {rc} against {rc_theirs}: the two commands do not do the same")
        t_ours, t_theirs, ratios = [], [], []
        for i in range(a.runs):
            # Alternate which side goes first.
            if i % 2 == 0:
                x, _ = timed(ours, a.input, out, a.repeat, env, a.setup, rc, a.cpu)
                y, _ = timed(theirs, a.input, out, a.repeat, env, a.setup, rc, a.cpu)
            else:
                y, _ = timed(theirs, a.input, out, a.repeat, env, a.setup, rc, a.cpu)
                x, _ = timed(ours, a.input, out, a.repeat, env, a.setup, rc, a.cpu)
            t_ours.append(x)
            t_theirs.append(y)
            ratios.append(x / y)
    print(f"kez:   {shlex.join(ours)}  median {statistics.median(t_ours) / a.repeat * 1e3:.3f} ms")
    print(f"other: {shlex.join(theirs)}  median {statistics.median(t_theirs) / a.repeat * 1e3:.3f} ms")
    unit = " (processor time)" if a.cpu else ""
    print(f"ratio kez/other (median of {a.runs}){unit}: {statistics.median(ratios):.3f}")


if __name__ == "__main__":
    main()
