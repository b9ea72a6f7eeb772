#!/usr/bin/env bash
# Builds (if needed) and runs the whole test suite twice: on the static
# executable, then on a build with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEZ_SANITIZE=ON -DKEZ_WERROR=ON >/dev/null
cmake --build build-asan
echo "== sanitizer build"
(cd build-asan && ctest -j"$jobs" --output-on-failure --timeout 600)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEZ_WERROR=ON >/dev/null
cmake --build build
file build/kez | grep -q 'statically linked' || { echo "build/kez is not statically linked" >&2; exit 1; }
echo "== static build"
(cd build && ctest -j"$jobs" --output-on-failure --timeout 600)
