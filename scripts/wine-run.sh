#!/usr/bin/env bash
# Runs a Windows program of the cross build under Wine: a private prefix in
# the build tree, quiet, and the cross compiler's runtime DLLs on the path.
# `wine-run.sh --prepare BUILD_ROOT` sets the prefix up and starts Wine's
# server and services detached from any test's output: a test whose program
# started them would otherwise wait, with its output still open, until every
# other Wine program had ended. `wine-run.sh --finish BUILD_ROOT` stops them.
set -euo pipefail
program=$1
shift
if [ "$program" = --prepare ] || [ "$program" = --finish ]; then
  build_root=$(cd "$1" && pwd)
else
  build_root=$(cd "$(dirname "$program")" && pwd)
  while [ "$build_root" != / ] && [ ! -f "$build_root/CMakeCache.txt" ]; do build_root=$(dirname "$build_root"); done
fi

export WINEPREFIX=${WINEPREFIX:-$build_root/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# Wine reaches the Unix file system as drive Z:.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
gcc_runtime=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")
export WINEPATH="$(windows_path "$gcc_runtime");$(windows_path /usr/x86_64-w64-mingw32/lib)"

wine=$(dpkg -L wine64 | grep -m1 '/wine64$')
wineserver=$(dpkg -L wine64 | grep -m1 '/wineserver64$')
if [ "$program" = --finish ]; then
  "$wineserver" -k >/dev/null 2>&1 || true
  exit 0
fi
# The first program to run sets the prefix up; later ones wait for it.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  (flock 9; [ -f "$WINEPREFIX/system.reg" ] || "$wine" wineboot.exe --init >/dev/null 2>&1) 9>"$WINEPREFIX.lock"
fi
if [ "$program" = --prepare ]; then
  # The server of the setup, or one left from an earlier run, may hold a
  # test's output: once it has ended, one is started that is kept a minute
  # past its last program, should --finish never come.
  "$wineserver" -w >/dev/null 2>&1 || true
  "$wineserver" -p60 </dev/null >/dev/null 2>&1
  "$wine" wineboot.exe </dev/null >/dev/null 2>&1
  exit 0
fi
exec "$wine" "$program" "$@"
