#!/usr/bin/env python3
"""Times how soon init as process 1 answers a signal while a session's take
of its console waits for the boot's lines to show, or (--give-back) while
the console goes back after a session ended.

Each run starts kez init as process 1 of new user, PID, mount and UTS
namespaces (unshare; nothing outside them changes), a pseudo-terminal made
here bound at its /dev/console. A sysinit entry writes a line there and a
respawn entry on the console follows, whose take waits up to 3 s for that
line to show. Once the take has begun (the console's node is root's alone),
init is sent SIGTERM; the time is from the signal to its line "system
shutdown requested" on the screen.
With --give-back (as root: no user namespace then) the session is a cat of a named pipe that ends once the
pipe's writer here closes it; the signal goes when init's child that gives
the console back is there.
  bench/init_take_answer.py [--give-back] [KEZ] [RUNS] [OTHER_KEZ]   (default build/kez, 5 runs)
With a second kez the two alternate, run by run. The aim: an answer within
milliseconds, whatever the take waits for.
"""
import os
import pty
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def read_until(master, text, deadline):
    seen = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.05)
        if not ready:
            continue
        try:
            chunk = os.read(master, 65536)
        except OSError:
            continue
        seen += chunk
        if text in seen:
            return time.monotonic()
    return None


def one_run(kez, tmp, give_back):
    master, slave = pty.openpty()
    node = os.ttyname(slave)
    os.chmod(node, 0o620)
    tab = os.path.join(tmp, "inittab")
    with open(tab, "w") as f:
        if give_back:
            fifo = os.path.join(tmp, "end")
            if not os.path.exists(fifo):
                os.mkfifo(fifo)
            f.write(f"::respawn:{kez} cat {fifo}\n")
        else:
            f.write("::sysinit:echo boot-line\n"
                    f"::respawn:echo session-up; exec {kez} sleep 1000\n")
    script = (f"{kez} mount -o bind {node} /dev/console && "
              f"exec {kez} init -f {tab} <>/dev/console >&0 2>&0")
    # A session runs only where init may hang its terminal up: as the
    # host's root, without a user namespace of its own.
    user = [] if give_back else ["--user", "--map-root-user"]
    outer = subprocess.Popen(
        ["unshare", *user, "--pid", "--fork", "--mount", "--uts", "/bin/sh", "-c", script],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        one = None
        while one is None and time.monotonic() < deadline:
            kids = children(outer.pid)
            one = kids[0] if kids else None
        # The take has begun once the node is root's alone.
        while time.monotonic() < deadline and (os.stat(node).st_mode & 0o7777) != 0o600:
            # Reads what shows meanwhile, as a console's reader does.
            select.select([master], [], [], 0.001)
        if one is None or (os.stat(node).st_mode & 0o7777) != 0o600:
            return None
        if give_back:
            # The session is up once init has a child; it ends when the
            # pipe's writer closes, and the give-back is init's next child.
            session = None
            while session is None and time.monotonic() < deadline:
                kids = children(one)
                session = kids[0] if kids else None
                select.select([master], [], [], 0.001)
            # Opened without waiting: a session not yet reading is no
            # reason to hang here.
            while time.monotonic() < deadline:
                try:
                    os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
                    break
                except OSError:
                    select.select([master], [], [], 0.001)
            back = None
            while back is None and time.monotonic() < deadline:
                back = next((k for k in children(one) if k != session), None)
                select.select([master], [], [], 0.0005)
            if back is None:
                return None
        sent = time.monotonic()
        os.kill(one, signal.SIGTERM)
        answered = read_until(master, b"init: system shutdown requested",
                              time.monotonic() + 30)
        return None if answered is None else answered - sent
    finally:
        outer.wait(timeout=60)
        os.close(master)
        os.close(slave)


def main():
    give_back = len(sys.argv) > 1 and sys.argv[1] == "--give-back"
    if give_back:
        del sys.argv[1]
    kez = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(ROOT, "build/kez")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    other = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
    binaries = [kez] + ([other] if other else [])
    times = {b: [] for b in binaries}
    with tempfile.TemporaryDirectory() as tmp:
        for _ in range(runs):
            for b in binaries:
                t = one_run(b, tmp, give_back)
                if t is not None:
                    times[b].append(t)
    for b in binaries:
        got = times[b]
        if not got:
            print(f"{b}: no run answered")
            continue
        what = "give-back" if give_back else "take"
        print(f"{b}: signal to answer during a {what}, median {statistics.median(got) * 1000:.1f} ms "
              f"(min {min(got) * 1000:.1f}, max {max(got) * 1000:.1f}, {len(got)} runs)")


if __name__ == "__main__":
    main()
