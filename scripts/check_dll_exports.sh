#!/usr/bin/env bash
# Fails when the Windows DLL exports anything outside the public namespaces
# (qkbase, nebuapi), or exports nothing at all.
set -euo pipefail
dll=$1
names=$(x86_64-w64-mingw32-objdump -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p')
[ -n "$names" ] || { echo "$dll exports nothing"; exit 1; }
internal=$(grep -vE '^_Z(N|NK|TI|TS|TV)+(6qkbase|7nebuapi)' <<<"$names" || true)
if [ -n "$internal" ]; then
  echo "$dll exports names outside the public interface:"
  echo "$internal"
  exit 1
fi
echo "$(wc -l <<<"$names") public exports"
