#!/bin/sh
# Times sh on generated scripts against the machine's sh:
#   bench/sh.sh [KEZ] [RUNS]     (default build/kez, 7 runs)
# builtins: 100,000 lines of assignments, expansions and the echo and printf
# builtins (unrolled: the language has no loops); programs: 2,000 starts of a
# program found through PATH; pipelines: 2,000 two-member pipelines.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
kez=${1:-$root/build/kez}
runs=${2:-7}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 - "$tmp" <<'PY'
import sys
tmp = sys.argv[1]
lines = []
for i in range(100000 // 5):
    lines.append("A=value%d" % i)
    lines.append('B="$A and ${A}x"')
    lines.append('echo "$A" $B plain \'quoted $B\' # comment')
    lines.append("printf '%%s:%%d\\n' \"$B\" %d" % i)
    lines.append("C=$B$A; X=1 :")
with open(tmp + "/builtins.sh", "w") as f:
    f.write("\n".join(lines) + "\n")
with open(tmp + "/programs.sh", "w") as f:
    f.write("cat /dev/null\n" * 2000)
with open(tmp + "/pipelines.sh", "w") as f:
    f.write("printf x | cat > /dev/null\n" * 2000)
PY
for script in builtins programs pipelines; do
  echo "== sh $script.sh"
  "$root/bench/compare.py" -n "$runs" --kez "$kez" sh "$tmp/$script.sh" | tail -1
done
