#!/bin/sh
# Times sed and cut on a generated text file of colon- and comma-separated
# lines against the machine's tools:
#   bench/sed_cut.sh [SIZE_MIB] [KEZ]     (default 256 MiB, build/kez)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
size=${1:-256}
kez=${2:-$root/build/kez}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 - "$tmp/text" "$size" <<'PY'
import random, sys
random.seed(3)
vocab = ("the of and to in is that for it as with was on be by this are or an at from which "
         "have not but all can will one foo has more software license program copy any work "
         "code source terms x may such bar under").split()
path, mib = sys.argv[1], int(sys.argv[2])
with open(path, "w") as f:
    size = 0
    while size < mib << 20:
        w = [random.choice(vocab) for _ in range(random.randint(3, 14))]
        line = ":".join([" ".join(w[:3]), str(random.randint(0, 99999)), ",".join(w[3:]),
                         "/home/u%d" % random.randint(0, 999)])
        f.write(line + "\n")
        size += len(line) + 1
PY
run() { echo "== $*"; "$root/bench/compare.py" -n 5 --kez "$kez" --input "$tmp/text" "$@" | tail -1; }
run sed s/foo/bar/g
run sed s/x/y/g
run sed -n /foo/p
run sed -E 's/[0-9]+/N/g'
run cut -d: -f1,3
run cut -d, -f2
run cut -c1-10
