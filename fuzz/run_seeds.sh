#!/bin/sh
# Runs one fuzz target as a test: every seed of its corpus, then fuzzing with
# a fixed seed for a few seconds. Inputs it finds go to a fresh temporary
# directory of this run, removed when it ends (never into the committed
# corpus, nor left in the build tree); a crashing input is kept in
# ARTIFACTS as NAME-crash-* (libFuzzer also prints it in base64). The
# timeout per input is generous: a loaded machine must not make a slow
# input look like a hang.
#
# Usage: fuzz/run_seeds.sh TARGET SEEDS ARTIFACTS SECONDS
set -eu
# The sanitizer's allocator would hand freed memory back to the kernel every
# few seconds, and the fuzzer asks it to every second; on a virtual machine
# each such release flushes every processor's page tables, which slows
# targets that build large tables per input several times over. A fuzz run
# is short-lived: it keeps its memory.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}allocator_release_to_os_interval_ms=-1"
target=$1 seeds=$2 artifacts=$3 seconds=$4
mkdir -p "$artifacts"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kez-fuzz-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# What the target makes for itself goes there too, so that a crashing
# input (which ends the target before its own clean-up) leaves nothing.
mkdir "$scratch/found" "$scratch/tmp"
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
TMPDIR="$scratch/tmp" "$target" -seed=1 -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
  -purge_allocator_interval=-1 \
  -close_fd_mask=3 -print_final_stats=1 \
  -artifact_prefix="$artifacts/$(basename "$target")-" "$scratch/found" "$seeds"
