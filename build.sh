#!/usr/bin/env bash
# Installs what is missing, builds build/kez with build/applets/ (one link
# per applet name, made by the build) and shows the applets.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target kez
echo "build/kez is ready; build/applets/ holds a link per applet (PATH=\$PWD/build/applets:\$PATH)."
build/kez --list
