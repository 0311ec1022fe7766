#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs every test: the Linux
# suite in an optimised build (warnings are errors), again under the address
# and undefined-behaviour sanitizers, the reader's tests under the thread
# sanitizer, a minute and a half of fuzzing the reader (single files, then
# hyper-level archives with their level files) and beside it the tool's
# input readers, then the Windows build
# (nebuapi.dll and the suite as .exe files) under Wine. Any failure fails the
# whole run. The Python package is tested in the optimised build and once more
# installed by pip.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-machine.sh
jobs=$(nproc)

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNEBUAPI_WARNINGS_AS_ERRORS=ON -DNEBUAPI_BUILD_BENCHMARKS=ON
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

# The Python package installs with pip from the sources alone, into a venv
# that sees Debian's pybind11 and NumPy, and imports outside the tree.
rm -rf build/pip-venv
/usr/bin/python3 -m venv --system-site-packages build/pip-venv
NEBUAPI_BUILD_JOBS="$jobs" build/pip-venv/bin/python -m pip install --no-build-isolation ./python
(cd / && "$OLDPWD/build/pip-venv/bin/python" -c 'import nebuapi; assert nebuapi.POINT_DTYPE.itemsize == 20')

cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DNEBUAPI_WARNINGS_AS_ERRORS=ON -DNEBUAPI_SANITIZE=address,undefined
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

# The tests that run the reader's threads, and readers beside a growing
# archive's commits, under ThreadSanitizer.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DNEBUAPI_WARNINGS_AS_ERRORS=ON -DNEBUAPI_SANITIZE=thread
cmake --build build/tsan -j "$jobs" --target nebuapi_tests
TSAN_OPTIONS=halt_on_error=1 \
  ctest --test-dir build/tsan -R 'Reader|LevelWriters|ParallelFor|WorkerPool|ComputePool|ParallelShuffle|ParallelWriting|SpatialBucketNode|CloudWriterThreads|ScanStreamWriter|LeavesFreedBehind|SafeWriting.ACloudWriter|WriteBehind|LevelSlots|BackgroundFlush' --output-on-failure -j "$jobs"

scripts/fuzz.sh 60

cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNEBUAPI_WARNINGS_AS_ERRORS=ON
cmake --build build/windows -j "$jobs"
ctest --test-dir build/windows --output-on-failure -j "$jobs"
