#!/bin/sh
# Times HTTPS downloads of a file of MIB MiB of random bytes from a loopback
# server (bench/tls_server.py, with a throwaway self-signed certificate made
# here and trusted by both sides): kez curl and kez wget against the
# machine's curl and wget, each writing the body to standard output:
#   bench/tls.sh [KEZ] [RUNS] [MIB]     (default build/kez, 7 runs, 1024 MiB)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
kez=${1:-$root/build/kez}
kez=$(cd "$(dirname "$kez")" && pwd)/$(basename "$kez")
runs=${2:-7}
mib=${3:-1024}
tmp=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
head -c "$((mib << 20))" /dev/urandom > "$tmp/f"
"$root/bench/tls_server.py" "$tmp/cert.pem" "$tmp/key.pem" "$tmp/f" "$tmp/port" &
server=$!
# The server writes its port once it listens.
while [ ! -s "$tmp/port" ]; do
  kill -0 "$server" 2>/dev/null || { echo "the server did not start" >&2; exit 1; }
  sleep 0.05
done
url="https://127.0.0.1:$(cat "$tmp/port")/f"
ca="$tmp/cert.pem"
cmp() { "$root/bench/compare.py" -n "$runs" --pair "$1" "$2" | tail -3; }
echo "== curl -s $url"
cmp "env SSL_CERT_FILE=$ca $kez curl -s $url" "curl -s --cacert $ca $url"
echo "== wget -q -O - $url"
cmp "env SSL_CERT_FILE=$ca $kez wget -q -O - $url" "wget -q --ca-certificate=$ca -O - $url"
