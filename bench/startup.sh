#!/bin/sh
# Times the start and end of the process: kez true against the machine's
# true, each run being REPEAT back-to-back starts:
#   bench/startup.sh [KEZ] [RUNS] [REPEAT]     (default build/kez, 7 runs, 300 starts)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
kez=${1:-$root/build/kez}
kez=$(cd "$(dirname "$kez")" && pwd)/$(basename "$kez")
runs=${2:-7}
repeat=${3:-300}
other=/bin/true
[ -x /usr/bin/true ] && other=/usr/bin/true
echo "== true ($repeat starts a run)"
"$root/bench/compare.py" -n "$runs" -r "$repeat" --pair "$kez true" "$other" | tail -3
