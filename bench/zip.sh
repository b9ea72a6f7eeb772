#!/bin/sh
# Times zip -r and unzip over a tree of 50,000 small files in 1,110
# directories and over one 1 GiB file against the machine's zip and unzip
# (each extraction into a fresh directory, after the previous one was
# removed and synced):
#   bench/zip.sh [KEZ] [RUNS]     (default build/kez, 5 runs)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
kez=${1:-$root/build/kez}
kez=$(cd "$(dirname "$kez")" && pwd)/$(basename "$kez")
runs=${2:-5}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$root/bench/make_tree.py" "$tmp/t"
cd "$tmp"
mkdir big
# Text-like data that compresses as real files do: repeated lines of words.
seq 1 200000000 | head -c 1073741824 > big/f
zip -qr t.zip t
zip -qr b.zip big
cmp() { "$root/bench/compare.py" -n "$runs" "$@" | tail -3; }
for tree in t big; do
  echo "== zip -r OUT.zip $tree"
  cmp --setup 'rm -f k.zip m.zip' --pair "$kez zip -r k.zip $tree" "zip -qr m.zip $tree"
  echo "== unzip -d x $tree.zip"
  archive=$tree.zip
  [ "$tree" = big ] && archive=b.zip
  cmp --setup 'rm -rf x && mkdir x && sync' \
    --pair "$kez unzip -d x $archive" "unzip -qo -d x $archive"
done
