#!/usr/bin/env bash
# Fuzzes the reader for the given number of seconds (default 60), then its
# hyper-level side for half as long: builds both fuzz targets with clang
# under the address and undefined-behaviour sanitizers in build/fuzz, writes
# their seeds, and runs each on its own. The first target feeds the reader
# single archive files; the second an archive with its level files, packed
# into one input (tests/fuzz/level_container.h). Any crash, leak, timeout,
# excess memory or sanitizer report fails the run; the input that caused it
# is kept in build/fuzz/artifacts (the second target's named "hyper-...").
# Inputs that reached new code collect in build/fuzz/corpus and
# build/fuzz/hyper-corpus and are run again next time.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build/fuzz

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DNEBUAPI_FUZZ=ON -DNEBUAPI_BUILD_TESTS=OFF -DNEBUAPI_WARNINGS_AS_ERRORS=ON
cmake --build "$build" -j "$(nproc)" --target nebuapi_reader_fuzz nebuapi_hyper_fuzz nebuapi_make_seeds

rm -rf "$build/seeds" "$build/hyper-seeds"
mkdir -p "$build/corpus" "$build/hyper-corpus" "$build/artifacts" "$build/tmp"
"$build/tests/fuzz/nebuapi_make_seeds" "$build/seeds" "$build/hyper-seeds"

# One fuzzing process per target: the reader already spreads each input over
# its own worker threads. Archives as written hold 64 KiB of headers before
# their levels, so inputs may reach 96 KiB and the small seeds stay whole.
# The harnesses' input folders live in the build tree, so one left behind by
# a crash does not litter the system's.
fuzz() {
  local target=$1 corpus=$2 seeds=$3 time=$4 prefix=$5
  TMPDIR="$PWD/$build/tmp" UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build/tests/fuzz/$target" "$build/$corpus" "$build/$seeds" \
    -max_total_time="$time" -max_len=98304 -rss_limit_mb=2048 -timeout=20 \
    -artifact_prefix="$build/artifacts/$prefix" -print_final_stats=1
}
fuzz nebuapi_reader_fuzz corpus seeds "$seconds" ""
fuzz nebuapi_hyper_fuzz hyper-corpus hyper-seeds "$(( (seconds + 1) / 2 ))" hyper-
