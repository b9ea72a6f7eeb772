#!/usr/bin/env python3
"""The machine's sftp-server behind a delay on its replies, as a far link
would hold them (pipelined: many replies on their way at once), for a FUSE
share over SSH mounted without a network: bench/cat.sh gives it to the share
as its ssh command. LAG_MS (default 2) is the delay in milliseconds;
SFTP_SERVER the server's path.
"""
import os, sys, subprocess, threading, time, collections
delay = float(os.environ.get("LAG_MS", "2")) / 1000
p = subprocess.Popen([os.environ.get("SFTP_SERVER", "/usr/lib/openssh/sftp-server")], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
def up():
    while True:
        b = os.read(0, 65536)
        if not b: p.stdin.close(); return
        p.stdin.write(b)
q = collections.deque(); cv = threading.Condition()
def down_read():
    while True:
        b = os.read(p.stdout.fileno(), 65536)
        with cv:
            q.append((time.monotonic() + delay, b)); cv.notify()
        if not b: return
def down_write():
    while True:
        with cv:
            while not q: cv.wait()
            t, b = q.popleft()
        d = t - time.monotonic()
        if d > 0: time.sleep(d)
        if not b: os._exit(0)
        os.write(1, b)
threading.Thread(target=up, daemon=True).start()
threading.Thread(target=down_read, daemon=True).start()
down_write()
