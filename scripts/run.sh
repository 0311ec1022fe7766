#!/usr/bin/env bash
# Builds and installs the library into build/stage, then builds and runs the
# example host program against the installed package; it writes
# build/example.nebu.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j "$jobs"
cmake --install build/release --prefix build/stage

cmake -S examples/host -B build/host -G Ninja -DCMAKE_PREFIX_PATH="$PWD/build/stage"
cmake --build build/host -j "$jobs"
build/host/nebuapi_host build/example.nebu
