#!/bin/sh
# Times kez nslookup and kez curl against three kinds of name server, each a
# scripted server inside a network and mount namespace made for the run
# (/etc is an overlay there, so nothing outside changes):
#   sound     127.0.0.1:53 answers A and AAAA at once
#   dropping  127.0.0.2:53 answers A and drops every AAAA question
#   slow      127.0.0.3:53 answers every question after 3 s
# with the default resolver options. Each row is the median of RUNS runs
# (wall time of the whole process) and its status; curl fetches a small
# page from a server on 127.0.0.1 by the name a.test, once without a limit
# and once with --max-time 1. Give a second binary
# to time both side by side (an older build, say).
#   bench/dns_servers.sh [KEZ] [OTHER_KEZ] [RUNS] > FILE   (default build/kez, none, 3)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
kez=${1:-$root/build/kez}
other=${2:-}
runs=${3:-3}
if [ -z "${KEZ_BENCH_NETNS:-}" ]; then
  exec env KEZ_BENCH_NETNS=1 unshare --net --mount "$0" "$kez" "$other" "$runs"
fi
tmp=$(mktemp -d)
servers=''
cleanup() {
  [ -n "$servers" ] && kill $servers 2>/dev/null
  umount /etc 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
mount --make-rprivate /
mkdir "$tmp/etc" "$tmp/work" "$tmp/www"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$tmp/etc,workdir=$tmp/work" /etc
rm -f /etc/resolv.conf /etc/hosts
printf '127.0.0.1\tlocalhost\n' >/etc/hosts
ip link set lo up
echo hello >"$tmp/www/page"
python3 - "$tmp/ready" <<'PY' &
import socket, struct, sys, threading, time
def answer(q, kind):
    # The question's type is the two bytes before QCLASS.
    qtype = struct.unpack('>H', q[-4:-2])[0]
    if kind == 'dropping' and qtype == 28:
        return None
    if qtype == 1:
        rr, n = b'\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x01', 1
    elif qtype == 28:
        rr, n = b'\xc0\x0c\x00\x1c\x00\x01\x00\x00\x00\x3c\x00\x10' + b'\x00' * 15 + b'\x01', 1
    else:
        rr, n = b'', 0
    return q[:2] + b'\x81\x80' + q[4:6] + struct.pack('>H', n) + b'\x00\x00\x00\x00' + q[12:] + rr
def serve(address, kind):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, 53))
    while True:
        q, peer = s.recvfrom(512)
        r = answer(q, kind)
        if r is None:
            continue
        if kind == 'slow':
            threading.Timer(3.0, s.sendto, (r, peer)).start()
        else:
            s.sendto(r, peer)
for a, k in (('127.0.0.1', 'sound'), ('127.0.0.2', 'dropping'), ('127.0.0.3', 'slow')):
    threading.Thread(target=serve, args=(a, k), daemon=True).start()
open(sys.argv[1], 'w').close()
while True:
    time.sleep(3600)
PY
servers=$!
(cd "$tmp/www" && exec python3 -m http.server --bind 127.0.0.1 8080 >/dev/null 2>&1) &
servers="$servers $!"
until [ -e "$tmp/ready" ] && grep -q ' 0100007F:1F90 ' /proc/net/tcp 2>/dev/null; do :; done
python3 - "$kez" "$other" "$runs" "$tmp" <<'PY'
import statistics, subprocess, sys, time
kez, other, runs, tmp = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
servers = (('sound', '127.0.0.1'), ('dropping', '127.0.0.2'), ('slow', '127.0.0.3'))
binaries = [('kez', kez)] + ([('other', other)] if other else [])
out = open(tmp + '/out', 'w')
for name, address in servers:
    with open('/etc/resolv.conf', 'w') as f:
        f.write('nameserver %s\n' % address)
    for label, args in (('nslookup', ['nslookup', 'a.test']),
                        ('curl', ['curl', '-s', 'http://a.test:8080/page']),
                        ('curl -m1', ['curl', '-s', '--max-time', '1', 'http://a.test:8080/page'])):
        row = []
        for tag, binary in binaries:
            times, codes = [], set()
            for _ in range(runs):
                start = time.perf_counter()
                r = subprocess.run([binary] + args, stdout=out, stderr=out,
                                   env={'LC_ALL': 'C'})
                times.append(time.perf_counter() - start)
                codes.add(r.returncode)
            row.append('%s %.2f s (status %s)' % (tag, statistics.median(times),
                                                   '/'.join(map(str, sorted(codes)))))
        print('%-8s %-8s %s' % (name, label, '   '.join(row)))
PY
