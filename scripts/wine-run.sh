#!/usr/bin/env bash
# Runs a Windows program of the cross build under Wine: a private prefix in
# the build tree, quiet, and the cross compiler's runtime DLLs on the path.
set -euo pipefail
program=$1
shift
build_root=$(cd "$(dirname "$program")" && pwd)
while [ "$build_root" != / ] && [ ! -f "$build_root/CMakeCache.txt" ]; do build_root=$(dirname "$build_root"); done

export WINEPREFIX=${WINEPREFIX:-$build_root/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# Wine reaches the Unix file system as drive Z:.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
gcc_runtime=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")
export WINEPATH="$(windows_path "$gcc_runtime");$(windows_path /usr/x86_64-w64-mingw32/lib)"

wine=$(dpkg -L wine64 | grep -m1 '/wine64$')
# The first program to run sets the prefix up; later ones wait for it.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  (flock 9; [ -f "$WINEPREFIX/system.reg" ] || "$wine" wineboot.exe --init >/dev/null 2>&1) 9>"$WINEPREFIX.lock"
fi
exec "$wine" "$program" "$@"
