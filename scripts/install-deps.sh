#!/usr/bin/env bash
# Installs the Debian packages that building and testing kez need, skipping
# those already present.
set -euo pipefail

packages=(
  cmake ninja-build g++ file
  libre2-dev libssl-dev zlib1g-dev libbz2-dev
  libgtest-dev
  clang libclang-rt-14-dev clang-format lld
  unicode-data
  tmux
  e2fsprogs xfsprogs btrfs-progs
  dnsmasq-base
  tar gzip bzip2 xz-utils zstd python3
  cpio
  nftables
  libfuse3-dev fuse3 pkg-config
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  # An ordinary user with everything installed never gets here; one without
  # sudo is told what root has to install.
  if ! command -v sudo >/dev/null; then
    echo "missing packages and no sudo; as root: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  sudo=sudo
fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
