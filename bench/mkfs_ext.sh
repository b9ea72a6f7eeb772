#!/bin/sh
# Times formatting a 1 GiB image file as ext4 (the kez profile stops at
# 128 MiB, so kez gets BLOCKS 131072) against the machine's mkfs.ext4 on the
# same image; both flush the image before they end. Each start gets a fresh
# sparse image, untimed:
#   bench/mkfs_ext.sh [KEZ] [RUNS]     (default build/kez, 11 runs)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
kez=$(realpath "${1:-$root/build/kez}")
runs=${2:-11}
other=$(PATH=$PATH:/usr/sbin:/sbin command -v mkfs.ext4) || { echo "the machine has no mkfs.ext4" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
echo "== ext4 on a 1 GiB image"
"$root/bench/compare.py" -n "$runs" --setup 'rm -f img && truncate -s 1G img' \
  --pair "$kez mkfs.ext4 -F img 131072" "$other -F -q img"
