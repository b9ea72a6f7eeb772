#!/bin/sh
# Times cp of a 256 MiB file, of a 2 GiB file with holes (4 KiB of data in
# the middle, a hole at the end) and cp -r of a tree of 10,000 small files
# (100 directories of 100), within one file system, against the machine's
# cp. The
# copy of the previous run is removed untimed. The files live where mktemp
# puts them: TMPDIR=/dev/shm for a tmpfs.
#   bench/cp.sh [KEZ] [RUNS]     (default build/kez, 7 runs)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
kez=${1:-$root/build/kez}
kez=$(cd "$(dirname "$kez")" && pwd)/$(basename "$kez")
runs=${2:-7}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
head -c 268435456 /dev/urandom >mid
head -c 4096 /dev/urandom | dd of=sparse bs=4096 seek=262144 conv=notrunc status=none
truncate -s 2G sparse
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
cmp() { "$root/bench/compare.py" -n "$runs" "$@" | tail -1; }
echo "== cp mid (256 MiB) copy"
cmp --setup "rm -f '$tmp/copy'" --pair "sh -c '\"$kez\" cp mid copy'" "sh -c 'cp mid copy'"
echo "== cp sparse (2 GiB, 4 KiB of data) copy"
cmp --setup "rm -f '$tmp/copy'" --pair "sh -c '\"$kez\" cp sparse copy'" "sh -c 'cp sparse copy'"
echo "== cp -r t (10,000 files) copy"
cmp --setup "rm -rf '$tmp/copy'" --pair "sh -c '\"$kez\" cp -r t copy'" "sh -c 'cp -r t copy'"
