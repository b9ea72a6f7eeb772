#!/bin/sh
# Times full leases of kez udhcpc from dnsmasq over a veth pair between two
# network namespaces made for the run (unshare; /etc is an overlay there, so
# nothing outside them changes). The aim: a lease in under 1 s.
#   bench/udhcpc.sh [KEZ] [RUNS]     (default build/kez, 7 runs)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
kez=${1:-$root/build/kez}
runs=${2:-7}
if [ -z "${KEZ_BENCH_NETNS:-}" ]; then
  exec env KEZ_BENCH_NETNS=1 unshare --net --mount "$0" "$kez" "$runs"
fi
tmp=$(mktemp -d)
server='' dns=''
cleanup() {
  [ -n "$dns" ] && kill "$dns" 2>/dev/null
  [ -n "$server" ] && kill "$server" 2>/dev/null
  umount /etc 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
mount --make-rprivate /
mkdir "$tmp/etc" "$tmp/work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$tmp/etc,workdir=$tmp/work" /etc
rm -f /etc/resolv.conf
echo 'nameserver 127.0.0.1' >/etc/resolv.conf

# The server's namespace, held by a process of this run.
unshare --net sleep 1000000 &
server=$!
while [ "$(readlink /proc/$server/ns/net)" = "$(readlink /proc/self/ns/net)" ]; do :; done
ip link set lo up
ip link add veth0 type veth peer name veth1 netns "$server"
for c in all default veth0; do echo 0 >/proc/sys/net/ipv4/conf/$c/rp_filter; done
ip link set veth0 up
nsenter --net=/proc/$server/ns/net sh -c '
  for c in all default veth1; do echo 0 >/proc/sys/net/ipv4/conf/$c/rp_filter; done
  ip addr add 10.99.0.1/24 dev veth1 && ip link set veth1 up && ip link set lo up'
nsenter --net=/proc/$server/ns/net dnsmasq --keep-in-foreground --conf-file=/dev/null \
  --port=0 --no-ping --no-resolv --no-hosts --user=root --interface=veth1 --except-interface=lo \
  --bind-interfaces --pid-file= --dhcp-leasefile="$tmp/leases" --log-facility="$tmp/log" \
  --dhcp-range=10.99.0.50,10.99.0.60,255.255.255.0 --dhcp-option=option:router,10.99.0.1 \
  --dhcp-option=option:dns-server,10.99.0.1,10.99.0.2 &
dns=$!
until grep -q ':0043 ' /proc/$dns/net/udp 2>/dev/null; do :; done
python3 - "$kez" "$runs" <<'PY'
import statistics, subprocess, sys, time
kez, runs = sys.argv[1], int(sys.argv[2])
times = []
for _ in range(runs):
    subprocess.run(["ip", "addr", "flush", "dev", "veth0"], check=True)
    start = time.perf_counter()
    r = subprocess.run([kez, "udhcpc", "-i", "veth0", "-T", "2", "-t", "2"], capture_output=True)
    times.append(time.perf_counter() - start)
    if r.returncode != 0:
        sys.exit("udhcpc failed: %r" % r)
print("kez udhcpc: median %.3f s over %d leases (max %.3f s)" % (statistics.median(times), runs, max(times)))
PY
