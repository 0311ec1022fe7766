#!/usr/bin/env bash
# Installs the built library into a scratch prefix, then builds the example
# host against it twice, through the CMake package and through pkg-config,
# and runs both builds. When the tool is built (with_tool 1), the installed
# nebu must start and round-trip an archive in an empty environment: it finds
# the installed library through its own run path.
set -euo pipefail
build_dir=$1
host_dir=$2
work=$3
with_tool=${4:-0}

rm -rf "$work"
prefix="$work/prefix"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null

cmake -S "$host_dir" -B "$work/cmake-host" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-host" >/dev/null
output=$("$work/cmake-host/nebuapi_host" "$work/cmake-host.nebu")
echo "$output"
grep -q "wrote 40000 points of 20 bytes" <<<"$output"
grep -q "read 40000 points back" <<<"$output"
[ "$(stat -c %s "$work/cmake-host.nebu")" -gt 65536 ]

pc_dir=$(dirname "$(find "$prefix" -name nebuapi.pc)")
export PKG_CONFIG_PATH="$pc_dir"
mkdir -p "$work/pkg-config-host"
# shellcheck disable=SC2046
c++ -std=c++17 "$host_dir/main.cpp" -o "$work/pkg-config-host/nebuapi_host" $(pkg-config --cflags --libs nebuapi)
LD_LIBRARY_PATH="$(pkg-config --variable=libdir nebuapi)" "$work/pkg-config-host/nebuapi_host" "$work/pkg-config-host.nebu" |
  grep -q "wrote 40000 points"
echo "installed package works through CMake and pkg-config"

if [ "$with_tool" = 1 ]; then
  nebu="$prefix/bin/nebu"
  help=$(env -i "$nebu" --help)
  grep -q "point-cloud archives" <<<"$help"
  printf '0 0 0\n1 2 3\n4 5 6\n' >"$work/three.xyz"
  env -i "$nebu" build "$work/three.xyz" -o "$work/three.nebu" >/dev/null
  info=$(env -i "$nebu" info --json "$work/three.nebu")
  grep -q '"points": 3,' <<<"$info"
  grep -q '"version": 300' <<<"$info"
  verified=$(env -i "$nebu" verify "$work/three.nebu")
  grep -q "OK, 3 points" <<<"$verified"
  echo "installed nebu starts with an empty environment and reads back what it built"
fi
