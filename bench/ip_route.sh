#!/bin/sh
# Lists 10,000 routes of the main table with kez ip and the machine's ip, in a
# network namespace made for the run (unshare; nothing outside it changes):
#   bench/ip_route.sh [KEZ] [RUNS]     (default build/kez, 11 runs)
# The aim: kez ip -4 route under 0.1 s.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
kez=${1:-$root/build/kez}
runs=${2:-11}
if [ -z "${KEZ_BENCH_NETNS:-}" ]; then
  exec env KEZ_BENCH_NETNS=1 unshare --net "$0" "$kez" "$runs"
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ip link set lo up
python3 - "$tmp/routes" <<'PY'
import sys
with open(sys.argv[1], "w") as out:
    for n in range(10000):
        out.write("route add 10.%d.%d.0/24 dev lo metric %d\n" % (n // 256, n % 256, n))
PY
ip -batch "$tmp/routes"
"$kez" ip -4 route | wc -l
cd "$tmp"
"$root/bench/compare.py" -n "$runs" --kez "$kez" ip -4 route
