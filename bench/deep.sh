#!/bin/sh
# Deep trees against the machine's tools: the time of cp -r and unzip on a
# chain of 500 directories (the machine's unzip takes minutes on deeper
# ones), of tar -x of a chain of 2,000 directories with a file at each level
# (as deep as the machine's tar extracts: its paths stay below PATH_MAX)
# (bench/compare.py, median ratio); the time of kez alone
# extracting a chain of 1,400 directories whose paths pass PATH_MAX (the
# machine's tar refuses those members); and the most memory
# (maximum resident set) of rm -r, du -s, chmod -R and chown -R on a chain of
# 30,000 directories, each level holding ten files beside the next directory.
#   bench/deep.sh [KEZ] [RUNS] [LEVELS]     (default build/kez, 5 runs, 30000)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
kez=${1:-$root/build/kez}
runs=${2:-5}
levels=${3:-30000}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
export LC_ALL=C

# chain DIR LEVELS FILES: made relative to open directories, as no path of
# that depth can be given whole.
chain() {
  python3 - "$@" <<'PY'
import os, sys
top, levels, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.mkdir(top)
fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
for i in range(levels):
    for f in range(files):
        os.close(os.open("file%d" % f, os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fd))
    os.mkdir("d", dir_fd=fd)
    nfd = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd = nfd
os.close(fd)
PY
}

# maxrss ARGV...: runs the command (output to a file) and prints its maximum
# resident set in KiB.
maxrss() {
  python3 - "$@" <<'PY'
import os, sys
with open("out", "wb") as out:
    pid = os.fork()
    if pid == 0:
        os.dup2(out.fileno(), 1)
        os.execv(sys.argv[1], sys.argv[1:])
    _, status, usage = os.wait4(pid, 0)
print(usage.ru_maxrss, "" if os.waitstatus_to_exitcode(status) == 0 else "(failed)")
PY
}

chain c500 500 1
echo "== cp -r, a chain of 500 directories"
"$root/bench/compare.py" -n "$runs" --kez "$kez" --setup 'rm -rf copy' cp -r c500 copy
"$kez" zip -r c500.zip c500 >/dev/null
echo "== unzip, the same chain"
"$root/bench/compare.py" -n "$runs" --kez "$kez" --setup 'rm -rf x && mkdir x' unzip c500.zip -d x
rm -rf c500 copy c500.zip x

chain x2000 2000 1
tar -cf x2000.tar x2000
rm -rf x2000
echo "== tar -x, a chain of 2,000 directories with a file each"
"$root/bench/compare.py" -n "$runs" --kez "$kez" --setup 'rm -rf x && mkdir x' tar -xf x2000.tar -C x
rm -rf x x2000.tar

# Names of 5 bytes: 1,400 levels make paths of 8,400 bytes.
python3 - <<'PY'
import os
os.mkdir("long")
fd = os.open("long", os.O_RDONLY | os.O_DIRECTORY)
for i in range(1400):
    os.close(os.open("file", os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fd))
    os.mkdir("level", dir_fd=fd)
    nfd = os.open("level", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd = nfd
os.close(fd)
PY
"$kez" tar -cf long.tar long
rm -rf long
echo "== kez tar -x, a chain of 1,400 directories past PATH_MAX, seconds"
python3 - "$kez" <<'PY'
import os, subprocess, sys, time
best = None
for _ in range(3):
    subprocess.check_call("rm -rf x && mkdir x", shell=True)
    t = time.monotonic()
    subprocess.check_call([sys.argv[1], "tar", "-xf", "long.tar", "-C", "x"])
    d = time.monotonic() - t
    best = d if best is None else min(best, d)
print("%.3f" % best)
PY
rm -rf x long.tar

echo "== maximum resident set in KiB, a chain of $levels directories with 10 files each"
chain deep "$levels" 10
for tool in "du -s" "chmod -R 755" "chown -R 0"; do
  set -- $tool
  name=$1
  shift
  other=$(command -v "$name")
  echo "$tool: kez $(maxrss "$kez" "$name" "$@" deep)  machine $(maxrss "$other" "$@" deep)"
done
# The second tree for the machine's rm (copying it would need a cp that
# reaches that depth).
chain deep2 "$levels" 10
echo "rm -r: kez $(maxrss "$kez" rm -r deep)  machine $(maxrss "$(command -v rm)" -r deep2)"
