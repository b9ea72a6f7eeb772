#!/bin/sh
# Times bzip2 of a 100 MiB file (text, then random bytes) against the
# machine's bzip2 at its default level, and bunzip2 of the machine's own .bz2
# files against its bunzip2:
#   bench/bzip2.sh [KEZ] [RUNS] [MIB]     (default build/kez, 5 runs, 100 MiB)
# kez's streams are larger: its code lengths do not follow the symbol
# frequencies.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
kez=${1:-$root/build/kez}
kez=$(cd "$(dirname "$kez")" && pwd)/$(basename "$kez")
runs=${2:-5}
mib=${3:-100}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 - "$tmp/text" "$mib" <<'PY'
import random, sys
random.seed(3)
words = ("the of and to in is was that for on with as by at from this which be are an "
         "or not have it had were has been their would who will more when can no out so "
         "archive stream block sort rotation symbol table selector checksum length").split()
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
  bzip2 -c "$f" > "$f.bz2"
  "$kez" bzip2 -c "$f" > "$f.kez.bz2"
  echo "== sizes of $f: $(wc -c < "$f.bz2") (machine) $(wc -c < "$f.kez.bz2") (kez)"
  cmp() { "$root/bench/compare.py" -n "$runs" --kez "$kez" "$@" | tail -3; }
  echo "== bzip2 -c $f"; cmp bzip2 -c "$f"
  echo "== bunzip2 -c $f.bz2"; cmp bunzip2 -c "$f.bz2"
done
