#!/bin/sh
# Times full leases of kez udhcpc from dnsmasq over a veth pair between two
# network namespaces made for the run (unshare; /etc is an overlay there, so
# nothing outside them changes), with the default retries and timeout: first
# with dnsmasq's check of a new address by ping off, then with it on, as
# dnsmasq ships (the check holds each OFFER about 3 s). Every lease is a new
# one: the client's hardware address changes before each run, so the server
# checks an address every time. With a second kez the two alternate, run by
# run, and each set-up reports both.
#   bench/udhcpc.sh [KEZ] [RUNS] [OTHER_KEZ]   (default build/kez, 5 runs)
# The aim: without the ping check a lease in under 1 s; with it, a lease in
# the server's check time plus under 1 s.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
kez=${1:-$root/build/kez}
runs=${2:-5}
other=${3:-}
if [ -z "${KEZ_BENCH_NETNS:-}" ]; then
  exec env KEZ_BENCH_NETNS=1 unshare --net --mount "$0" "$kez" "$runs" "$other"
fi
tmp=$(mktemp -d)
server='' dns=''
stop_dns() {
  if [ -n "$dns" ]; then
    kill "$dns" 2>/dev/null || true
    wait "$dns" 2>/dev/null || true
    dns=''
  fi
}
cleanup() {
  stop_dns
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

# dnsmasq with a fresh lease file, its ping check on or off ($1).
start_dns() {
  rm -f "$tmp/leases"
  nsenter --net=/proc/$server/ns/net dnsmasq --keep-in-foreground --conf-file=/dev/null \
    --port=0 $1 --no-resolv --no-hosts --user=root --interface=veth1 --except-interface=lo \
    --bind-interfaces --pid-file= --dhcp-leasefile="$tmp/leases" --log-facility="$tmp/log" \
    --dhcp-range=10.99.0.10,10.99.0.250,255.255.255.0,120 \
    --dhcp-option=option:router,10.99.0.1 --dhcp-option=option:dns-server,10.99.0.1 &
  dns=$!
  until grep -q ':0043 ' /proc/$dns/net/udp 2>/dev/null; do :; done
}

lease_times() {
  python3 - "$1" "$runs" "$kez" $other <<'PY'
import statistics, subprocess, sys, time
setup, runs, binaries = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
times = {b: [] for b in binaries}
failed = {b: 0 for b in binaries}
mac = 0
for _ in range(runs):
    for b in binaries:
        mac += 1
        for cmd in (["ip", "link", "set", "veth0", "down"],
                    ["ip", "link", "set", "veth0", "address", "02:00:00:00:%02x:%02x" % (mac >> 8, mac & 255)],
                    ["ip", "addr", "flush", "dev", "veth0"],
                    ["ip", "link", "set", "veth0", "up"]):
            subprocess.run(cmd, check=True)
        start = time.perf_counter()
        r = subprocess.run([b, "udhcpc", "-i", "veth0"], capture_output=True)
        times[b].append(time.perf_counter() - start)
        failed[b] += r.returncode != 0
        subprocess.run(["ip", "route", "flush", "dev", "veth0"], check=True)
for b in binaries:
    print("%-14s %s: median %.3f s over %d leases (max %.3f s), %d without a lease" % (
        setup, b, statistics.median(times[b]), runs, max(times[b]), failed[b]))
PY
}

start_dns --no-ping
lease_times 'no ping check'
stop_dns
start_dns ''
lease_times 'ping check'
