#!/bin/sh
# Times xargs against the machine's xargs: -n 1 true over 10,000 input lines,
# and true over a million arguments (as many to a command line as it holds):
#   bench/xargs.sh [KEZ] [RUNS]     (default build/kez, 7 runs)
# Both sides start the same true program, found through the same PATH.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
kez=${1:-$root/build/kez}
runs=${2:-7}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
seq 1 10000 > "$tmp/lines"
seq 1 1000000 > "$tmp/million"
echo "== xargs -n 1 true (10,000 lines)"
"$root/bench/compare.py" -n "$runs" --kez "$kez" --input "$tmp/lines" xargs -n 1 true | tail -1
echo "== xargs true (1,000,000 arguments)"
"$root/bench/compare.py" -n "$runs" --kez "$kez" --input "$tmp/million" xargs true | tail -1
