#!/bin/sh
# Times the stored xz and Zstandard applets on a 2 GiB file of random bytes:
# unxz and unzstd of streams kez wrote against the machine's decoders of the
# same files, and xz and zstd (which only frame the data) against cat; then
# unzstd of a stream the machine's zstd wrote (raw blocks and a content
# checksum, which kez verifies) from a file of MMIB MiB of random bytes:
#   bench/xz_zstd.sh [KEZ] [RUNS] [MIB] [MMIB]     (default build/kez, 5 runs, 2048 MiB, 1024 MiB)
# OUTDIR (default TMPDIR) holds the output file both sides write: a memory
# file system there keeps the disk's write-back out of the figures.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
kez=${1:-$root/build/kez}
kez=$(cd "$(dirname "$kez")" && pwd)/$(basename "$kez")
runs=${2:-5}
mib=${3:-2048}
mmib=${4:-1024}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
head -c "$((mib << 20))" /dev/urandom > "$tmp/r"
cd "$tmp"
"$kez" xz -kc r > r.xz
"$kez" zstd -kc r > r.zst
head -c "$((mmib << 20))" /dev/urandom | zstd -q -c > m.zst
cmp() { TMPDIR=${OUTDIR:-${TMPDIR:-/tmp}} "$root/bench/compare.py" -n "$runs" --kez "$kez" "$@" | tail -3; }
echo "== unxz -c r.xz"; cmp unxz -c r.xz
echo "== unzstd -c r.zst"; cmp unzstd -c r.zst
echo "== unzstd -c m.zst ($mmib MiB, written by the machine's zstd)"; cmp unzstd -c m.zst
echo "== xz -c r (against cat r)"; cmp --pair "$kez xz -c r" "cat r"
echo "== zstd -c r (against cat r)"; cmp --pair "$kez zstd -c r" "cat r"
