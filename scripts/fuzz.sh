#!/usr/bin/env bash
# Fuzzes the reader and the tool's input readers under the address and
# undefined-behaviour sanitizers: builds the fuzz targets with clang in
# build/fuzz, writes their seeds, and runs them.
#
#   scripts/fuzz.sh [seconds]                    (default 60; the test command's run)
#     the reader fed single archive files for that long, then its
#     hyper-level side for half as long (an archive with its level files,
#     packed into one input: tests/fuzz/level_container.h); beside them, from
#     the start, the input readers for half as long (a point file of any
#     format, its extension picked by the first byte: tests/fuzz/input_kinds.h),
#     and the LAZ input alone, seeded with the small LAZ samples beside the
#     repository (NEBU_LAZ_SAMPLES, default ../shared/data/laz).
#   scripts/fuzz.sh --long [seconds] [processes] (default 1200 and 2)
#     every target at once for that long, each over that many processes,
#     for the findings a short run does not reach.
#
# Any crash, leak, timeout, excess memory or sanitizer report fails the run;
# the input that caused it is kept in build/fuzz/artifacts, named after its
# target ("hyper-...", "inputs-...", "laz-..."; run the target on it to reproduce).
# Inputs that reached new code collect in build/fuzz/corpus, hyper-corpus,
# inputs-corpus and laz-corpus, and are run again next time. A target run beside
# another writes its output to build/fuzz/logs.
set -euo pipefail
cd "$(dirname "$0")/.."
long=0
if [[ ${1:-} == --long ]]; then
  long=1
  shift
fi
seconds=${1:-$(( long ? 1200 : 60 ))}
processes=${2:-$(( long ? 2 : 1 ))}
build=build/fuzz

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DNEBUAPI_FUZZ=ON -DNEBUAPI_BUILD_TESTS=OFF -DNEBUAPI_WARNINGS_AS_ERRORS=ON
cmake --build "$build" -j "$(nproc)" --target nebuapi_reader_fuzz nebuapi_hyper_fuzz nebuapi_inputs_fuzz \
  nebuapi_laz_fuzz nebuapi_make_seeds nebuapi_make_input_seeds

rm -rf "$build/seeds" "$build/hyper-seeds" "$build/inputs-seeds" "$build/laz-seeds"
mkdir -p "$build/corpus" "$build/hyper-corpus" "$build/inputs-corpus" "$build/laz-corpus" "$build/laz-seeds" \
  "$build/artifacts" "$build/tmp" "$build/logs"
"$build/tests/fuzz/nebuapi_make_seeds" "$build/seeds" "$build/hyper-seeds"
"$build/tests/fuzz/nebuapi_make_input_seeds" "$build/inputs-seeds"
# LAZ seeds are the small LAZ samples beside the repository (no encoder
# here writes LAZ), read directly and with records decoded apart.
laz_samples=${NEBU_LAZ_SAMPLES:-../shared/data/laz}
for sample in simple.laz 1.2-with-color.copc.laz; do
  if [[ -f $laz_samples/$sample ]]; then
    for kind in 0 1; do
      { printf "\\x0$kind"; cat "$laz_samples/$sample"; } >"$build/laz-seeds/$kind-$sample"
    done
  fi
done

# The reader already spreads each input over its own worker threads, so one
# process per target is the test command's share. Archives as written hold
# 64 KiB of headers before their levels, so inputs may reach 96 KiB and the
# small seeds stay whole. The harnesses' input folders live in the build
# tree, so one left behind by a crash does not litter the system's. More
# than one process runs in libFuzzer's fork mode.
fuzz() {
  local target=$1 corpus=$2 seeds=$3 time=$4 prefix=$5
  local spread=()
  if (( processes > 1 )); then spread=(-fork="$processes"); fi
  TMPDIR="$PWD/$build/tmp" UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build/tests/fuzz/$target" "$build/$corpus" "$build/$seeds" "${spread[@]}" \
    -max_total_time="$time" -max_len=98304 -rss_limit_mb=2048 -timeout=20 \
    -artifact_prefix="$build/artifacts/$prefix" -print_final_stats=1
}

# Runs a target in the background with its output in build/fuzz/logs.
started=()
beside() {
  local log="$build/logs/$1.log"
  fuzz "$@" >"$log" 2>&1 &
  started+=("$!:$log")
}

# Waits for the targets run beside; a failed one's log ends this run's output.
finish() {
  local failed=0 entry
  for entry in "${started[@]}"; do
    if ! wait "${entry%%:*}"; then
      failed=1
      echo "fuzzing failed; the end of ${entry#*:}:" >&2
      tail -n 60 "${entry#*:}" >&2
    fi
  done
  return "$failed"
}

if (( long )); then
  beside nebuapi_reader_fuzz corpus seeds "$seconds" ""
  beside nebuapi_hyper_fuzz hyper-corpus hyper-seeds "$seconds" hyper-
  beside nebuapi_inputs_fuzz inputs-corpus inputs-seeds "$seconds" inputs-
  beside nebuapi_laz_fuzz laz-corpus laz-seeds "$seconds" laz-
  finish
  exit
fi
beside nebuapi_inputs_fuzz inputs-corpus inputs-seeds "$(( (seconds + 1) / 2 ))" inputs-
beside nebuapi_laz_fuzz laz-corpus laz-seeds "$(( (seconds + 1) / 2 ))" laz-
fuzz nebuapi_reader_fuzz corpus seeds "$seconds" "" || { finish || true; exit 1; }
fuzz nebuapi_hyper_fuzz hyper-corpus hyper-seeds "$(( (seconds + 1) / 2 ))" hyper- || { finish || true; exit 1; }
finish
