#!/bin/sh
# Times mv of a tree of 10,000 small files (100 directories of 100) across
# file systems, from the working disk to a tmpfs (/dev/shm) and back, against
# the machine's mv. One run is the move there and the move back, so the tree
# is where it started after every run and no set-up is timed:
#   bench/mv.sh [KEZ] [RUNS]     (default build/kez, 7 runs)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
kez=${1:-$root/build/kez}
kez=$(cd "$(dirname "$kez")" && pwd)/$(basename "$kez")
runs=${2:-7}
tmp=$(mktemp -d)
shm=$(mktemp -d /dev/shm/kez-bench-mv-XXXXXX)
trap 'rm -rf "$tmp" "$shm"' EXIT
if [ "$(stat -c %d "$tmp")" = "$(stat -c %d "$shm")" ]; then
  echo "the working disk and /dev/shm are one file system: nothing to cross" >&2
  exit 1
fi
python3 - "$tmp/t" <<'PY'
import os, sys
top = sys.argv[1]
for d in range(100):
    p = os.path.join(top, "d%02d" % d)
    os.makedirs(p)
    for f in range(100):
        with open(os.path.join(p, "f%02d.txt" % f), "w") as out:
            out.write(("small file %d %d\n" % (d, f)) * 4)
PY
sync
cd "$tmp"
echo "== mv t /dev/shm/.../t, then back"
"$root/bench/compare.py" -n "$runs" --pair \
  "sh -c '\"$kez\" mv t \"$shm/t\" && \"$kez\" mv \"$shm/t\" t'" \
  "sh -c 'mv t \"$shm/t\" && mv \"$shm/t\" t'" |
  tail -1
