#!/usr/bin/env bash
# nebu.exe on files named with characters no single code page holds together
# (Latin, CJK and an emoji beyond the 16-bit range): build, info, verify,
# export, preview and web, each reaching the very names given. Wine hands the
# program its arguments in UTF-16, made from these UTF-8 ones.
# Usage: unicode_names.sh WINE_RUN NEBU_EXE SCRATCH_FOLDER
set -euo pipefail
wine_run=$1
nebu=$2
scratch=$3

name='café 東京 🚀'
rm -rf "$scratch"
mkdir -p "$scratch"
printf '1 2 3\n4 5 6\n7 8 9\n' >"$scratch/$name.xyz"
windows="Z:$scratch"

fail() { echo "FAILED: $*" >&2; exit 1; }
nebu() { "$wine_run" "$nebu" "$@"; }

nebu build "$windows/$name.xyz" -o "$windows/$name.nebu" || fail "build"
[ -f "$scratch/$name.nebu" ] || fail "build wrote no '$name.nebu'"

info=$(nebu info "$windows/$name.nebu") || fail "info"
grep -qF "$name.nebu: version" <<<"$info" || fail "info does not name the archive: $info"
grep -qE '^points +3 ' <<<"$info" || fail "info does not count 3 points: $info"
grep -qF "$name.xyz" <<<"$info" || fail "info's description does not name the input: $info"

verified=$(nebu verify "$windows/$name.nebu") || fail "verify"
grep -qF "$name.nebu: OK, 3 points" <<<"$verified" || fail "verify: $verified"

nebu export "$windows/$name.nebu" -o "$windows/$name.ply" || fail "export"
grep -qa '^element vertex 3 *$' "$scratch/$name.ply" || fail "export wrote no '$name.ply' of 3 points"

nebu preview "$windows/$name.nebu" -o "$windows/$name.png" --size 64 || fail "preview"
[ "$(head -c 4 "$scratch/$name.png" | tail -c 3)" = PNG ] || fail "preview wrote no '$name.png'"

nebu web "$windows/$name.nebu" -o "$windows/$name site" || fail "web"
cmp -s "$scratch/$name.nebu" "$scratch/$name site/$name.nebu" || fail "web did not copy the archive into '$name site'"
grep -qF "\"file\":\"$name.nebu\"" "$scratch/$name site/archive.json" || fail "archive.json does not name '$name.nebu'"

echo "every command reached '$name'"
