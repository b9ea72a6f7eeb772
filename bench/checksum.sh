#!/bin/sh
# Times md5sum (and sha256sum) against the machine's own, on a large and a
# mid-sized file in the page cache, on standard input and through a pipe:
#   bench/checksum.sh [KEZ] [RUNS] [MIB]     (default build/kez, 9 runs, 1024 MiB)
# On a busy machine KEZ_BENCH_CPU=1 compares processor time (bench/compare.py).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
kez=${1:-$root/build/kez}
kez=$(cd "$(dirname "$kez")" && pwd)/$(basename "$kez")
runs=${2:-9}
mib=${3:-1024}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
head -c $((mib << 20)) /dev/urandom >big
head -c 16777216 big >mid
cmp() { "$root/bench/compare.py" -n "$runs" --kez "$kez" "$@" | tail -1; }
echo "== md5sum big ($mib MiB)"; cmp md5sum big
echo "== md5sum mid (16 MiB), 5 starts a run"; cmp -r 5 md5sum mid
echo "== md5sum <big"; cmp --input big md5sum
echo "== sha256sum big"; cmp sha256sum big
echo "== md5sum <pipe"
cmp --pair "sh -c 'cat big | \"$kez\" md5sum >out'" "sh -c 'cat big | md5sum >out'"
