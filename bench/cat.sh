#!/bin/sh
# Times cat of a 1 GiB and a 256 MiB file into a file on the same file system
# against the machine's cat, and the same through a pipe on both ends; and,
# as root where sshfs and sftp-server are installed, cat of a 30 MiB file
# from a FUSE share over SSH with 4 ms on every reply (bench/sftp_lag.py),
# mounted in a mount namespace of its own:
#   bench/cat.sh [KEZ] [RUNS]     (default build/kez, 7 runs)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
kez=${1:-$root/build/kez}
kez=$(cd "$(dirname "$kez")" && pwd)/$(basename "$kez")
runs=${2:-7}
tmp=$(mktemp -d)
trap 'umount "$tmp/mnt" 2>/dev/null; rm -rf "$tmp"' EXIT
cd "$tmp"
head -c 1073741824 /dev/urandom >big
head -c 268435456 big >mid
cmp() { "$root/bench/compare.py" -n "$runs" --kez "$kez" "$@" | tail -1; }
# The output file of compare.py lives in another directory of the same /tmp.
echo "== cat big (1 GiB) >file"; cmp cat big
echo "== cat mid (256 MiB) >file"; cmp cat mid
echo "== cat mid - mid <mid >file"; cmp --input mid cat mid - mid
echo "== cat <pipe >pipe (256 MiB)"
cmp --pair "sh -c 'cat mid | \"$kez\" cat | cat >out'" "sh -c 'cat mid | cat | cat >out'"

sftp=/usr/lib/openssh/sftp-server
if [ "$(id -u)" != 0 ] || ! command -v sshfs >/dev/null || [ ! -x "$sftp" ]; then
  echo "== cat from a FUSE share: skipped (needs root, sshfs and $sftp)"
  exit 0
fi
mkdir share mnt
head -c 31457280 mid >share/f
echo "== cat from a FUSE share (sshfs, 4 ms a reply, 30 MiB) >file"
LAG_MS=4 unshare -m --propagation private sh -c '
  sshfs -o ssh_command="$1/bench/sftp_lag.py --" -o cache=no "localhost:$2/share" "$2/mnt" &&
  "$1/bench/compare.py" -n "$3" --kez "$4" cat "$2/mnt/f" | tail -1
  umount "$2/mnt"' sh "$root" "$tmp" "$runs" "$kez"
