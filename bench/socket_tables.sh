#!/bin/sh
# Lists 20,000 sockets (TCP listeners, connected UDP and Unix sockets) with
# kez ss and netstat against the machine's own, in a network namespace made
# for the run (unshare; nothing outside it changes):
#   bench/socket_tables.sh [KEZ] [RUNS]     (default build/kez, 11 runs)
# The aim: kez ss -a and kez netstat -an under 0.5 s each.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
kez=${1:-$root/build/kez}
runs=${2:-11}
if [ -z "${KEZ_BENCH_NETNS:-}" ]; then
  exec env KEZ_BENCH_NETNS=1 unshare --net "$0" "$kez" "$runs"
fi
tmp=$(mktemp -d)
ip link set lo up
# Two holders of 10,000 sockets each stay under a descriptor limit of 20,000.
ulimit -n "$(ulimit -Hn)"
hold() {
  python3 - "$1" "$2" <<'PY' &
import socket, sys
held = []
if sys.argv[2] == "tcp":
    for n in range(10000):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        held.append(s)
else:
    for n in range(5000):
        s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        s.bind(("::1", 0))
        s.connect(("::1", 9))
        held.append(s)
    for n in range(5000):
        held.append(socket.socket(socket.AF_UNIX, socket.SOCK_STREAM))
open(sys.argv[1], "w").write("ready\n")
import signal
signal.pause()
PY
}
mkfifo "$tmp/a" "$tmp/b"
hold "$tmp/a" tcp
first=$!
hold "$tmp/b" other
second=$!
trap 'kill $first $second 2>/dev/null; rm -rf "$tmp"' EXIT
read -r _ < "$tmp/a"
read -r _ < "$tmp/b"
"$kez" ss -a | cut -c1-5 | sort | uniq -c
"$kez" netstat -an | cut -c1-5 | sort | uniq -c
cd "$tmp"
"$root/bench/compare.py" -n "$runs" --kez "$kez" ss -a
"$root/bench/compare.py" -n "$runs" --kez "$kez" netstat -an
