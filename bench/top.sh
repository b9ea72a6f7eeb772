#!/bin/sh
# Times one batch report of top against the machine's top over a table of
# 2,000 extra sleeping processes. Everything runs in a PID namespace of its
# own (with its own /proc), so both sides see the same table and the sleepers
# end with the namespace:
#   bench/top.sh [KEZ] [RUNS]     (default build/kez, 11 runs; needs root)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
kez=${1:-$root/build/kez}
runs=${2:-11}
if [ "${KEZ_TOP_BENCH_INSIDE:-}" != 1 ]; then
  exec env KEZ_TOP_BENCH_INSIDE=1 unshare --pid --fork --mount-proc sh "$0" "$kez" "$runs"
fi
i=0
while [ "$i" -lt 2000 ]; do
  sleep 100000 &
  i=$((i + 1))
done
cmp() { "$root/bench/compare.py" -n "$runs" --kez "$kez" "$@" | tail -1; }
echo "== top -b -n 1 ($(ps -e | wc -l) processes)"; cmp top -b -n 1
echo "== top -b -n 1 -H"; cmp top -b -n 1 -H
