#!/bin/sh
# Times grep on a generated text file against the machine's grep, then with
# many fixed words (-F -w) over 300,000 lines, and grep -r over a tree of
# 50,000 small files:
#   bench/grep.sh [SIZE_MIB] [KEZ] [RUNS]     (default 256 MiB, build/kez, 7 runs)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
size=${1:-256}
kez=${2:-$root/build/kez}
kez=$(cd "$(dirname "$kez")" && pwd)/$(basename "$kez")
runs=${3:-7}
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
run() { echo "== grep $*"; "$root/bench/compare.py" -n "$runs" --kez "$kez" --input "$tmp/text" grep "$@" | tail -1; }
run Section
run -E '[0-9]+ (code|Error)'
run -c the
run -v the
run -i error
run -i section
run -c -E 'free.*public'
run -c -E '^[A-Z]'
run -w free

# Many fixed words (-F -w, one -e each) over 300,000 lines of words, most of
# them near misses (prefixes and extensions of the patterns):
python3 - "$tmp" <<'PY'
import random, sys
random.seed(9)
tmp = sys.argv[1]
letters = "etaoinshrdlucmfwypvbgk"
vocab = sorted({"".join(random.choice(letters) for _ in range(random.randint(3, 9)))
                for _ in range(120000)})
random.shuffle(vocab)
for n in (10000, 100000):
    with open("%s/words%d" % (tmp, n), "w") as f:
        f.write("\n".join(vocab[:n]) + "\n")
with open(tmp + "/lines", "w") as f:
    for _ in range(300000):
        ws = [random.choice(vocab) for _ in range(random.randint(4, 14))]
        f.write(" ".join(w + random.choice(["", "", "", "s", "_x", ",", "."]) for w in ws) + "\n")
PY
# The words reach the command line through a shell: 100,000 patterns exceed
# the default limit of an argument list. Both sides run under C.UTF-8 here:
# in the C locale the machine's grep takes minutes.
for n in 10000 100000; do
  echo "== grep -F -w -e WORD ... ($n patterns) <lines"
  sed 's/^/-e /' "$tmp/words$n" >"$tmp/args$n"
  with="ulimit -s 65536; exec env LC_ALL=C.UTF-8"
  "$root/bench/compare.py" -n "$runs" --input "$tmp/lines" \
    --pair "sh -c '$with $kez grep -F -w \$(cat $tmp/args$n)'" \
    "sh -c '$with grep -F -w \$(cat $tmp/args$n)'" | tail -1
done

"$root/bench/make_tree.py" "$tmp/t"
cd "$tmp"
echo "== grep -r needle t"
"$root/bench/compare.py" -n "$runs" --kez "$kez" grep -r needle t | tail -1
echo "== grep -r -c needle t"
"$root/bench/compare.py" -n "$runs" --kez "$kez" grep -r -c needle t | tail -1
