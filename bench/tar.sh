#!/bin/sh
# Times tar -c (plain and through gzip) and tar -x of a tree of 50,000 small
# files in 1,110 directories against the machine's tar (each extraction into a
# fresh directory, after the previous one was removed and synced):
#   bench/tar.sh [KEZ] [RUNS]     (default build/kez, 7 runs)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
kez=${1:-$root/build/kez}
kez=$(cd "$(dirname "$kez")" && pwd)/$(basename "$kez")
runs=${2:-7}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$root/bench/make_tree.py" "$tmp/t"
cd "$tmp"
tar -cf t.tar t
cmp() { "$root/bench/compare.py" -n "$runs" --kez "$kez" "$@" | tail -3; }
echo "== tar -cf - t"; cmp tar -cf - t
echo "== tar -czf - t"; cmp tar -czf - t
echo "== tar -xf t.tar -C x"; cmp --setup 'rm -rf x && mkdir x && sync' tar -xf t.tar -C x
echo "== tar -tf t.tar"; cmp tar -tf t.tar
