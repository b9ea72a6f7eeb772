#!/bin/sh
# Times grep on a generated text file against the machine's grep:
#   bench/grep.sh [SIZE_MIB] [KEZ]     (default 256 MiB, build/kez)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
size=${1:-256}
kez=${2:-$root/build/kez}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 - "$tmp/text" "$size" <<'PY'
import random, sys
random.seed(7)
vocab = ("the of and to in is that for it as with was on be by this are or an at from "
         "which have not but all can will one has more software license program copy any "
         "work code source terms may such under other use these if modify distribute "
         "Error warranty conditions Section notice version free public general").split()
path, mib = sys.argv[1], int(sys.argv[2])
with open(path, "w") as f:
    size = 0
    while size < mib << 20:
        line = " ".join(random.choice(vocab) for _ in range(random.randint(3, 18)))
        if random.random() < 0.001:
            line += " code %d" % random.randint(0, 999)
        f.write(line + "\n")
        size += len(line) + 1
PY
run() { echo "== grep $*"; "$root/bench/compare.py" -n 7 --kez "$kez" --input "$tmp/text" grep "$@" | tail -1; }
run Section
run -E '[0-9]+ (code|Error)'
run -c the
run -v the
run -i error
run -c -E '^[A-Z]'
run -w free
