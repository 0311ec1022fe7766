#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when some are
# missing: the compilers and libraries, Node.js and npm for the browser
# viewer, chromium and nginx for its tests, and Debian's Python 3 with pybind11, NumPy
# and pytest for the Python package (pandas, pyproj and Open3D for its examples, Dask for its distributed build). Installing needs root;
# otherwise the missing ones are listed.
set -euo pipefail

packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev pkg-config
  g++-mingw-w64-x86-64-posix wine64 googletest libcli11-dev nlohmann-json3-dev libstb-dev libcpp-httplib-dev
  chromium nginx libpugixml-dev
  pybind11-dev python3-pybind11 python3-numpy python3-pytest python3-pandas python3-pyproj python3-open3d python3-pip
  python3-setuptools python3-venv python3-dask python3-distributed)
# Node.js may come from elsewhere than Debian; Debian's only where there is none.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for package in "${packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run this script as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# Packages of servers (nginx) start their service when installed; the tests
# start their own, so none is started here.
policy=/usr/sbin/policy-rc.d
own_policy=false
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod +x "$policy"
  own_policy=true
fi
trap 'if $own_policy; then rm -f "$policy"; fi' EXIT
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
