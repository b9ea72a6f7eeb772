#!/bin/sh
# Builds the fuzz targets (fuzz/*_fuzz.cc, one program each) into build-fuzz/
# through the CMake option KEZ_FUZZ: clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer. Run one as ./build-fuzz/NAME (see its header);
# (cd build-fuzz && ctest -L fuzz) runs each briefly over its seed corpus.
# KEZ_FUZZ_CXX names another clang (default clang++); it counts only when
# build-fuzz/ is first configured.
set -eu
cd "$(dirname "$0")/.."
CXX=${KEZ_FUZZ_CXX:-clang++} cmake -S . -B build-fuzz -G Ninja -DKEZ_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only" >/dev/null
cmake --build build-fuzz --target kez_fuzz
