#!/bin/sh
# Looks up a name on the last line of a hosts file of 300,000 lines (11 MB,
# a block list's size) with kez nslookup against the machine's own resolver
# (getent hosts), in a mount namespace made for the run where the file is
# bound over /etc/hosts (nothing outside changes), through bench/compare.py:
#   bench/hosts_lookup.sh [KEZ] [RUNS]     (default build/kez, 11 runs)
# The aim: kez at most twice the machine's time.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
kez=${1:-$root/build/kez}
runs=${2:-11}
if [ -z "${KEZ_BENCH_MOUNTNS:-}" ]; then
  exec env KEZ_BENCH_MOUNTNS=1 unshare --mount "$0" "$kez" "$runs"
fi
tmp=$(mktemp -d)
trap 'umount /etc/hosts 2>/dev/null || true; rm -rf "$tmp"' EXIT
mount --make-rprivate /
python3 - "$tmp/hosts" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    f.write("127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n")
    for n in range(299997):
        f.write("0.0.0.0 ads%d.tracker%d.example.com\n" % (n, n % 977))
    f.write("192.0.2.99 last.example.test\n")
PY
mount --bind "$tmp/hosts" /etc/hosts
python3 "$root/bench/compare.py" -n "$runs" -r 5 --pair \
  "$kez nslookup last.example.test" "getent hosts last.example.test"
