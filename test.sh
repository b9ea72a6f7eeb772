#!/usr/bin/env bash
# Checks that the sources are clang-format clean, then builds (if needed) and
# runs the whole test suite twice: on a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, then on the static executable. Then, when clang
# with libFuzzer is there, builds the fuzz targets (build-fuzz/) and runs each
# a few seconds over its seed corpus.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
jobs=$(nproc)

# The quick stage first: every file clang-format would change fails the run,
# named (the generated Unicode tables are not formatted by hand).
echo "== formatting"
command -v clang-format >/dev/null || { echo "clang-format is not installed" >&2; exit 1; }
unformatted=$(git ls-files -z '*.cc' '*.h' | grep -zv '^frame/unicode_tables\.cc$' |
  { xargs -0 -P"$jobs" -n 40 clang-format --dry-run --Werror 2>&1 || true; } |
  sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u)
if [ -n "$unformatted" ]; then
  echo "not clang-format clean (run clang-format -i on them):" >&2
  echo "$unformatted" >&2
  exit 1
fi

# Each folder includes only the folders its CMake target declares, none on a
# higher floor, no two of them (on one floor) stand on each other, and only
# tests include tests/; the index of frame/ in CONTRIBUTING.md names every
# header there. So the floors hold by themselves.
echo "== include floors"
scripts/check_floors.py

# No code of kez frees a standard descriptor or puts one of its own there
# outside the one home of that rule, so nothing it opens takes 0, 1 or 2.
echo "== standard descriptors"
scripts/check_descriptors.py

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEZ_SANITIZE=ON -DKEZ_WERROR=ON >/dev/null
cmake --build build-asan
echo "== sanitizer build"
(cd build-asan && ctest -j"$jobs" --output-on-failure --timeout 600)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEZ_WERROR=ON >/dev/null
cmake --build build
file build/kez | grep -q 'statically linked' || { echo "build/kez is not statically linked" >&2; exit 1; }
echo "== static build"
(cd build && ctest -j"$jobs" --output-on-failure --timeout 600)

# The fuzz targets need clang with libFuzzer; a compiler without them is no
# failure of kez, so the stage is skipped then.
if command -v clang++ >/dev/null 2>&1 &&
  echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
  clang++ -x c++ -fsanitize=fuzzer,address,undefined -o /dev/null - >/dev/null 2>&1; then
  fuzz/build.sh
  echo "== fuzz targets (seed corpora, a few seconds each)"
  (cd build-fuzz && ctest -L fuzz -j"$jobs" --output-on-failure --timeout 300)
else
  echo "== fuzz targets: SKIPPED, clang++ with libFuzzer not found (apt-get install clang)"
fi
