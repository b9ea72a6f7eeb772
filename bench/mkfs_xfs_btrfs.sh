#!/bin/sh
# Times formatting a 1 GiB image file as XFS and as btrfs against the
# machine's mkfs.xfs and mkfs.btrfs on the same image; every side flushes the
# image before it ends. Each start gets a fresh sparse image, untimed:
#   bench/mkfs_xfs_btrfs.sh [KEZ] [RUNS]     (default build/kez, 11 runs)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
kez=$(realpath "${1:-$root/build/kez}")
runs=${2:-11}
xfs=$(PATH=$PATH:/usr/sbin:/sbin command -v mkfs.xfs) || { echo "the machine has no mkfs.xfs" >&2; exit 1; }
btrfs=$(PATH=$PATH:/usr/sbin:/sbin command -v mkfs.btrfs) || { echo "the machine has no mkfs.btrfs" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
echo "== xfs on a 1 GiB image"
"$root/bench/compare.py" -n "$runs" --setup 'rm -f img && truncate -s 1G img' \
  --pair "$kez mkfs.xfs -f img" "$xfs -f -q img"
echo "== btrfs on a 1 GiB image"
"$root/bench/compare.py" -n "$runs" --setup 'rm -f img && truncate -s 1G img' \
  --pair "$kez mkfs.btrfs -f img" "$btrfs -f -q img"
