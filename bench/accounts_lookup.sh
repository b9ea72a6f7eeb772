#!/bin/sh
# Look-ups in large account files: a passwd and a group file of 200,000
# accounts each (as a large site's local files hold), bound over /etc/passwd
# and /etc/group in a mount namespace made for the run (nothing outside
# changes), and kez against the machine's own tools on them through
# bench/compare.py:
#   id of the last account; ls -l of a folder of two files owned by root
#   (the first line) and of one of two files owned by the last account.
#   bench/accounts_lookup.sh [KEZ] [RUNS]     (default build/kez, 11 runs)
# The aim: kez at most twice the machine's time.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
kez=${1:-$root/build/kez}
runs=${2:-11}
if [ -z "${KEZ_BENCH_MOUNTNS:-}" ]; then
  exec env KEZ_BENCH_MOUNTNS=1 unshare --mount "$0" "$kez" "$runs"
fi
tmp=$(mktemp -d)
trap 'umount /etc/passwd /etc/group 2>/dev/null || true; rm -rf "$tmp"' EXIT
mount --make-rprivate /
python3 - "$tmp" <<'PY'
import sys
d = sys.argv[1]
n = 200000
with open(d + "/passwd", "w") as f:
    f.write("root:x:0:0:root:/root:/bin/sh\n"
            "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
            "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n")
    for i in range(n):
        f.write("user%06d:x:%d:%d:User %d,,,:/home/user%06d:/bin/sh\n" % (i, 100000 + i, 100000 + i, i, i))
with open(d + "/group", "w") as f:
    f.write("root:x:0:\ndaemon:x:1:\nusers:x:100:\nnogroup:x:65534:\n")
    for i in range(n):
        f.write("user%06d:x:%d:\n" % (i, 100000 + i))
        # Teams of 100 accounts each, listing their members.
        if i % 100 == 99:
            f.write("team%04d:x:%d:%s\n" % (i // 100, 50000 + i // 100,
                                            ",".join("user%06d" % k for k in range(i - 99, i + 1))))
PY
mount --bind "$tmp/passwd" /etc/passwd
mount --bind "$tmp/group" /etc/group
last=user199999
mkdir "$tmp/root" "$tmp/last"
for f in a b; do
  : >"$tmp/root/$f"
  : >"$tmp/last/$f"
done
chown "$last:$last" "$tmp/last/a" "$tmp/last/b"
# Both sides must say the same.
for c in "id $last" "ls -l $tmp/root" "ls -l $tmp/last"; do
  # shellcheck disable=SC2086
  LC_ALL=C $kez $c >"$tmp/ours" && LC_ALL=C $c >"$tmp/theirs"
  cmp -s "$tmp/ours" "$tmp/theirs" || echo "note: $c differs from the machine's"
done
echo "id $last"
python3 "$root/bench/compare.py" -n "$runs" -r 3 --pair "$kez id $last" "id $last"
echo "ls -l, files of root"
python3 "$root/bench/compare.py" -n "$runs" -r 3 --pair "$kez ls -l $tmp/root" "ls -l $tmp/root"
echo "ls -l, files of the last account"
python3 "$root/bench/compare.py" -n "$runs" -r 3 --pair "$kez ls -l $tmp/last" "ls -l $tmp/last"
