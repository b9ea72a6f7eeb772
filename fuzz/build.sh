#!/bin/sh
# Builds the fuzz targets with clang and libFuzzer into build-fuzz/.
set -eu
cd "$(dirname "$0")/.."
mkdir -p build-fuzz
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I. \
  fuzz/posix_regex_fuzz.cc text/posix_regex.cc frame/error.cc \
  -lre2 -o build-fuzz/posix_regex_fuzz
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I. \
  fuzz/awk_fuzz.cc text/awk_value.cc text/awk_lex.cc text/awk_parse.cc text/awk_run.cc \
  text/posix_regex.cc text/printf_engine.cc frame/error.cc frame/output.cc frame/quote.cc \
  frame/unicode.cc frame/unicode_tables.cc \
  -lre2 -o build-fuzz/awk_fuzz
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I. \
  fuzz/sed_parse_fuzz.cc text/sed.cc text/posix_regex.cc frame/error.cc frame/output.cc \
  frame/input.cc frame/quote.cc frame/unicode.cc frame/unicode_tables.cc \
  -lre2 -o build-fuzz/sed_parse_fuzz
