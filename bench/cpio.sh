#!/bin/sh
# Times cpio -o -H newc (from a list, from find through a pipe, and into a
# file named by -F, where the whole list is judged before the archive is
# made) and cpio -id over a tree of 50,000 small files in 1,110 directories
# against the machine's cpio (each extraction into a fresh directory, after
# the previous one was removed and synced):
#   bench/cpio.sh [KEZ] [RUNS]     (default build/kez, 7 runs)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
kez=${1:-$root/build/kez}
kez=$(cd "$(dirname "$kez")" && pwd)/$(basename "$kez")
runs=${2:-7}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$root/bench/make_tree.py" "$tmp/t"
cd "$tmp"
find t > list
cpio -o -H newc < list > t.cpio 2>/dev/null
cmp() { "$root/bench/compare.py" -n "$runs" "$@" | tail -3; }
echo "== cpio -o -H newc < list"; cmp --kez "$kez" --input list cpio -o -H newc
echo "== find t | cpio -o -H newc"
cmp --pair "sh -c 'find t | $kez cpio -o -H newc'" "sh -c 'find t | cpio -o -H newc'"
echo "== find t | cpio -o -H newc -F t.out (-O for the machine's)"
cmp --pair "sh -c 'find t | $kez cpio -o -H newc -F t.out'" "sh -c 'find t | cpio -o -H newc -O t.out'"
echo "== cpio -id < t.cpio (in x)"
cmp --input t.cpio --setup 'rm -rf x && mkdir x && sync' \
  --pair "sh -c 'cd x && exec $kez cpio -id'" "sh -c 'cd x && exec cpio -id'"
