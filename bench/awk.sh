#!/bin/sh
# Times awk on generated field files against the machine's awk:
#   bench/awk.sh [SIZE_MIB] [KEZ]     (default 64 MiB per file, build/kez)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
size=${1:-64}
kez=${2:-$root/build/kez}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 - "$tmp" "$size" <<'PY'
import random, sys
random.seed(7)
tmp, mib = sys.argv[1], int(sys.argv[2])
words = "alpha beta gamma delta epsilon zeta eta theta iota kappa".split()
with open(tmp + "/blank", "w") as f:
    size, i = 0, 0
    while size < mib << 20:
        line = "user%d host%d %d %.2f %s %s %d\n" % (
            i, i % 97, random.randint(0, 100000), random.random() * 1000,
            random.choice(words), random.choice(words), i % 13)
        f.write(line)
        size += len(line)
        i += 1
with open(tmp + "/pairs", "w") as f:
    size, i = 0, 0
    while size < mib << 20:
        line = "%d %d\n" % (i, random.randint(0, 100000))
        f.write(line)
        size += len(line)
        i += 1
with open(tmp + "/colon", "w") as f:
    size, i = 0, 0
    while size < mib << 20:
        line = "user%d:x:%d:%d:User %d,room %d,%s:/home/user%d:/bin/sh\n" % (
            i, random.randint(0, 2000), random.randint(0, 2000), i, i % 500,
            random.choice(words), i)
        f.write(line)
        size += len(line)
        i += 1
PY
run() {
  input=$1
  shift
  echo "== awk $*"
  "$root/bench/compare.py" -n 7 --kez "$kez" --input "$tmp/$input" awk "$@" | tail -1
}
run blank '{ print $1 }'
run blank '{ s += $3 } END { print s }'
run pairs '{ s += $2 } END { print s }'
run colon -F: '$3 > 100'
run colon -F, '{ print $2 }'
run blank '/gamma/ { n++ } END { print n }'
run blank '{ $2 = "x"; print }'
