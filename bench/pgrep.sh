#!/bin/sh
# Times pgrep -f and pidof against the machine's own over a table of 2,000
# extra sleeping processes. Everything runs in a PID namespace of its own
# (with its own /proc), so both sides see the same table and the sleepers
# end with the namespace:
#   bench/pgrep.sh [KEZ] [RUNS]     (default build/kez, 11 runs; needs root)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
kez=${1:-$root/build/kez}
runs=${2:-11}
if [ "${KEZ_PGREP_BENCH_INSIDE:-}" != 1 ]; then
  exec env KEZ_PGREP_BENCH_INSIDE=1 unshare --pid --fork --mount-proc sh "$0" "$kez" "$runs"
fi
i=0
while [ "$i" -lt 2000 ]; do
  sleep 100000 &
  i=$((i + 1))
done
cmp() { "$root/bench/compare.py" -n "$runs" --kez "$kez" "$@" | tail -1; }
echo "== pgrep -f x ($(ps -e | wc -l) processes)"; cmp pgrep -f x
echo "== pidof sh"; cmp pidof sh
