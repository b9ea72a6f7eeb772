#!/bin/sh
# Times xargs -n 1 true over 10,000 input lines against the machine's xargs:
#   bench/xargs.sh [KEZ] [RUNS]     (default build/kez, 7 runs)
# Both sides start the same true program, found through the same PATH.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
kez=${1:-$root/build/kez}
runs=${2:-7}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
seq 1 10000 > "$tmp/lines"
echo "== xargs -n 1 true (10,000 lines)"
"$root/bench/compare.py" -n "$runs" --kez "$kez" --input "$tmp/lines" xargs -n 1 true | tail -1
