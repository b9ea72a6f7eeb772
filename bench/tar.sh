#!/bin/sh
# Times tar -c (plain and through gzip) and tar -x of a tree of 50,000 small
# files in 1,110 directories, and tar -c of 40,000 files of 1 to 300 bytes and
# of 20,000 empty files, against the machine's tar (each extraction into a
# fresh directory, after the previous one was removed and synced):
#   bench/tar.sh [KEZ] [RUNS]     (default build/kez, 7 runs)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
kez=${1:-$root/build/kez}
kez=$(cd "$(dirname "$kez")" && pwd)/$(basename "$kez")
runs=${2:-7}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$root/bench/make_tree.py" "$tmp/t"
python3 - "$tmp" <<'END'
import os, random, sys
random.seed(5)
for top, n, sized in (("small", 40000, True), ("empty", 20000, False)):
    for i in range(n):
        d = os.path.join(sys.argv[1], top, "d%03d" % (i // 200))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f%05d" % i), "w") as f:
            if sized:
                f.write("x" * random.randint(1, 300))
END
cd "$tmp"
tar -cf t.tar t
cmp() { "$root/bench/compare.py" -n "$runs" --kez "$kez" "$@" | tail -3; }
echo "== tar -cf - t"; cmp tar -cf - t
echo "== tar -czf - t"; cmp tar -czf - t
echo "== tar -xf t.tar -C x"; cmp --setup 'rm -rf x && mkdir x && sync' tar -xf t.tar -C x
echo "== tar -tf t.tar"; cmp tar -tf t.tar
echo "== tar -cf - small (40,000 files of 1 to 300 bytes)"; cmp tar -cf - small
echo "== tar -cf - empty (20,000 empty files)"; cmp tar -cf - empty
