#!/bin/sh
# Times rm -r of a tree of 50,000 small files in 1,110 directories against the
# machine's rm; before every start of either side the tree is copied afresh
# and synced (untimed):
#   bench/rm.sh [KEZ] [RUNS]     (default build/kez, 7 runs)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
kez=${1:-$root/build/kez}
kez=$(cd "$(dirname "$kez")" && pwd)/$(basename "$kez")
runs=${2:-7}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$root/bench/make_tree.py" "$tmp/t"
cd "$tmp"
echo "== rm -r v"
"$root/bench/compare.py" -n "$runs" --kez "$kez" --setup 'rm -rf v && cp -a t v && sync' rm -r v |
  tail -3
