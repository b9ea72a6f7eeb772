#!/bin/sh
# Times gzip and gunzip of a 1 GiB file (text, then random bytes) against
# the machine's gzip, both at the default level:
#   bench/gzip.sh [KEZ] [RUNS] [MIB]     (default build/kez, 5 runs, 1024 MiB)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
kez=${1:-$root/build/kez}
kez=$(cd "$(dirname "$kez")" && pwd)/$(basename "$kez")
runs=${2:-5}
mib=${3:-1024}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 - "$tmp/text" "$mib" <<'PY'
import random, sys
random.seed(3)
words = ("the of and to in is was that for on with as by at from this which be are an "
         "or not have it had were has been their would who will more when can no out so "
         "archive stream deflate window block member header checksum length").split()
lines = [" ".join(random.choice(words) for _ in range(random.randint(3, 16))) + "\n"
         for _ in range(20000)]
chunk = "".join(lines).encode()
total = int(sys.argv[2]) << 20
with open(sys.argv[1], "wb") as out:
    written = 0
    while written < total:
        piece = chunk[: total - written]
        out.write(piece)
        written += len(piece)
        random.shuffle(lines)
        chunk = "".join(lines).encode()
PY
head -c "$((mib << 20))" /dev/urandom > "$tmp/random"
cd "$tmp"
for f in text random; do
  gzip -c "$f" > "$f.gz"
  cmp() { "$root/bench/compare.py" -n "$runs" --kez "$kez" "$@" | tail -3; }
  echo "== gzip -c $f"; cmp gzip -c "$f"
  echo "== gunzip -c $f.gz"; cmp gunzip -c "$f.gz"
done
