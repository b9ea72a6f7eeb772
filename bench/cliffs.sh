#!/bin/bash
# Times the cases that once fell far behind the machine's tools: grep with
# 1 to 100,000 patterns (-F, -E fixed, -E expressions), paths printed by find
# and tree, base64 of 1 GiB, grep -cE where most lines match, awk with a
# regular expression per record, tr and cat -A:
#   bench/cliffs.sh [KEZ] [RUNS]     (default build/kez, 5 runs)
# Needs the machine's tree for its line; about 2 GiB in a temporary directory.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
kez=${1:-$root/build/kez}
runs=${2:-5}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# 100,000 patterns need more room for arguments than the default stack allows.
ulimit -s 65536
python3 - "$tmp" <<'PY'
import os, random, sys
random.seed(5)
tmp = sys.argv[1]
vocab = ("the of and to in is that for it as with was on be by this are or an at from "
         "which have not but all can will one has more software license program copy any "
         "work code source terms may such under other use these if modify distribute "
         "Error warranty conditions Section notice version free public general").split()
with open(tmp + "/lines", "w") as f:
    for i in range(200000):
        ws = [random.choice(vocab) for _ in range(random.randint(3, 12))]
        for _ in range(random.randint(0, 2)):
            ws.insert(random.randrange(len(ws) + 1), "id%06d" % random.randrange(1000000))
        f.write(" ".join(ws) + "\n")
for n in (1, 10, 1000, 100000):
    with open(tmp + "/pats%d" % n, "w") as f:
        f.write("\n".join("id%06d" % random.randrange(1000000) for _ in range(n)) + "\n")
with open(tmp + "/text", "w") as f:
    size = 0
    while size < 128 << 20:
        line = " ".join(random.choice(vocab) for _ in range(random.randint(3, 18)))
        if random.random() < 0.3:
            line = line.replace(" ", "\t", 2)
        f.write(line + "\n")
        size += len(line) + 1
words = "alpha beta gamma delta epsilon zeta eta theta iota kappa".split()
with open(tmp + "/blank", "w") as f:
    size, i = 0, 0
    while size < 64 << 20:
        line = "user%d host%d %d %.2f %s %s %d\n" % (
            i, i % 97, random.randint(0, 100000), random.random() * 1000,
            random.choice(words), random.choice(words), i % 13)
        f.write(line)
        size += len(line)
        i += 1
for a in range(10):
    for b in range(10):
        for c in range(10):
            d = os.path.join(tmp, "t", "a%d" % a, "b%d" % b, "c%d" % c)
            os.makedirs(d)
            for k in range(50):
                open(os.path.join(d, "file%02d.txt" % k), "w").write("x\n")
PY
head -c $((1 << 30)) /dev/urandom >"$tmp/gib"
cd "$tmp"
cmp() { "$root/bench/compare.py" -n "$runs" --kez "$kez" "$@" | tail -1; }
# The patterns are read by a shell on each side: one command line of them
# both would be too long.
for n in 1 10 1000 100000; do
  sed 's/^/-e/' "pats$n" >"fixed$n"
  sed -E 's/^id(..)./-eid\1[0-9]/' "pats$n" >"exprs$n"
  for mode in "-F fixed" "-E fixed" "-E exprs"; do
    echo "== grep ${mode% *} $n patterns (${mode#* })"
    cmp --pair "sh -c 'exec $kez grep ${mode% *} \$(cat ${mode#* }$n) lines'" \
      "sh -c 'exec grep ${mode% *} \$(cat ${mode#* }$n) lines'"
  done
done
echo "== find t"; cmp find t
if command -v tree >/dev/null; then echo "== tree t"; cmp tree t; fi
echo "== base64 gib"; cmp base64 gib
for p in '^[a-z]' '[a-z]' '(a|e)' 'e.*e'; do echo "== grep -cE $p"; cmp --input text grep -cE "$p"; done
echo "== awk /gamma/"; cmp --input blank awk '/gamma/ { n++ } END { print n }'
echo "== awk /g.mma/"; cmp --input blank awk '/g.mma/ { n++ } END { print n }'
for a in "a-z A-Z" "abc xyz" "-d a-z" "-ds a b" "-s ab xy"; do echo "== tr $a"; cmp --input text tr $a; done
echo "== cat -A"; cmp cat -A text
