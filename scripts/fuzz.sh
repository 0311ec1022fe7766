#!/usr/bin/env bash
# Fuzzes the reader for the given number of seconds (default 60): builds the
# fuzz target with clang under the address and undefined-behaviour sanitizers
# in build/fuzz, writes its seed archives, and runs it on them. Any crash,
# leak, timeout, excess memory or sanitizer report fails the run; the input
# that caused it is kept in build/fuzz/artifacts. Inputs that reached new code
# collect in build/fuzz/corpus and are run again next time.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build/fuzz

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DNEBUAPI_FUZZ=ON -DNEBUAPI_BUILD_TESTS=OFF -DNEBUAPI_WARNINGS_AS_ERRORS=ON
cmake --build "$build" -j "$(nproc)" --target nebuapi_reader_fuzz nebuapi_make_seeds

rm -rf "$build/seeds"
mkdir -p "$build/corpus" "$build/artifacts" "$build/tmp"
"$build/tests/fuzz/nebuapi_make_seeds" "$build/seeds"

# One fuzzing process: the reader already spreads each input over its own
# worker threads. Archives as written hold 64 KiB of headers before their
# levels, so inputs may reach 96 KiB and the small seeds stay whole. The
# harness's input folder lives in the build tree, so one left behind by a
# crash does not litter the system's.
TMPDIR="$PWD/$build/tmp" UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$build/tests/fuzz/nebuapi_reader_fuzz" "$build/corpus" "$build/seeds" \
  -max_total_time="$seconds" -max_len=98304 -rss_limit_mb=2048 -timeout=20 \
  -artifact_prefix="$build/artifacts/" -print_final_stats=1
