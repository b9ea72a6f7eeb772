#!/bin/sh
# Times cat of a 1 GiB and a 256 MiB file into a file on the same file system
# against the machine's cat, and the same through a pipe on both ends:
#   bench/cat.sh [KEZ] [RUNS]     (default build/kez, 7 runs)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
kez=${1:-$root/build/kez}
kez=$(cd "$(dirname "$kez")" && pwd)/$(basename "$kez")
runs=${2:-7}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
head -c 1073741824 /dev/urandom >big
head -c 268435456 big >mid
cmp() { "$root/bench/compare.py" -n "$runs" --kez "$kez" "$@" | tail -1; }
# The output file of compare.py lives in another directory of the same /tmp.
echo "== cat big (1 GiB) >file"; cmp cat big
echo "== cat mid (256 MiB) >file"; cmp cat mid
echo "== cat mid - mid <mid >file"; cmp --input mid cat mid - mid
echo "== cat <pipe >pipe (256 MiB)"
cmp --pair "sh -c 'cat mid | \"$kez\" cat | cat >out'" "sh -c 'cat mid | cat | cat >out'"
