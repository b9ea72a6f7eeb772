#!/bin/sh
# Times 1,000 forward lookups of a.test by kez nslookup against dnsmasq on
# 127.0.0.1:53 inside a network and mount namespace made for the run (/etc is
# an overlay there, so nothing outside changes). The aim: 1,000 lookups in
# under 1 s of lookup time; as every lookup is its own process, the same
# number of runs of kez true is timed too and taken off.
#   bench/dns_lookup.sh [KEZ] [LOOKUPS] > FILE   (default build/kez, 1000)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
kez=${1:-$root/build/kez}
lookups=${2:-1000}
if [ -z "${KEZ_BENCH_NETNS:-}" ]; then
  exec env KEZ_BENCH_NETNS=1 unshare --net --mount "$0" "$kez" "$lookups"
fi
tmp=$(mktemp -d)
dns=''
cleanup() {
  [ -n "$dns" ] && kill "$dns" 2>/dev/null
  umount /etc 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
mount --make-rprivate /
mkdir "$tmp/etc" "$tmp/work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$tmp/etc,workdir=$tmp/work" /etc
rm -f /etc/resolv.conf /etc/hosts
echo 'nameserver 127.0.0.1' >/etc/resolv.conf
printf '127.0.0.1\tlocalhost\n' >/etc/hosts
ip link set lo up
dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --port=53 \
  --listen-address=127.0.0.1 --bind-interfaces --user=root --pid-file= \
  --log-facility="$tmp/log" --local=/test/ --host-record=a.test,192.0.2.7 &
dns=$!
until grep -q ' 0100007F:0035 ' /proc/$dns/net/udp 2>/dev/null; do :; done
python3 - "$kez" "$lookups" <<'PY'
import subprocess, sys, time
kez, n = sys.argv[1], int(sys.argv[2])
def timed(args, check):
    start = time.perf_counter()
    for _ in range(n):
        r = subprocess.run([kez] + args, capture_output=True, env={"LC_ALL": "C"})
        if r.returncode != 0 or not check(r.stdout):
            sys.exit("run failed: %r" % r)
    return time.perf_counter() - start
base = timed(["true"], lambda out: True)
took = timed(["nslookup", "a.test"], lambda out: b"192.0.2.7" in out)
print("kez nslookup a.test: %d lookups in %.3f s; %d runs of kez true in %.3f s;"
      " lookup time %.3f s" % (n, took, n, base, took - base))
PY
