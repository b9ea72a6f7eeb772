#!/bin/sh
# Times the tree walks (find, du, chmod -R, cp -r, rm -r, grep -r) against the
# machine's tools on a generated tree of 50,000 files in 1,110 directories:
#   bench/walk.sh [KEZ] [RUNS]     (default build/kez, 7 runs)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
kez=${1:-$root/build/kez}
runs=${2:-7}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$root/bench/make_tree.py" "$tmp/t"
cd "$tmp"
cmp() { "$root/bench/compare.py" -n "$runs" --kez "$kez" "$@" | tail -1; }
echo "== find t -name x"; cmp find t -name x
echo "== du -s t"; cmp du -s t
echo "== chmod -R 755 t"; cmp chmod -R 755 t
echo "== cp -r t c"; cmp --setup 'rm -rf c' cp -r t c
echo "== rm -r v"; cmp --setup 'rm -rf v && cp -a t v' rm -r v
echo "== grep -r needle t"; cmp grep -r needle t
