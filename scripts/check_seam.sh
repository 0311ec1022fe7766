#!/usr/bin/env bash
# Fails when code above the operating-system seam includes anything but the
# C++ standard library and the project's own headers, or tests the platform
# with the preprocessor. Only the platform backends may do either.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

standard='algorithm any array atomic bitset cassert cctype cerrno cfloat charconv chrono cinttypes climits
clocale cmath codecvt complex condition_variable csetjmp csignal cstdarg cstddef cstdint cstdio cstdlib
cstring ctime cuchar cwchar cwctype deque exception execution filesystem forward_list fstream functional
future initializer_list iomanip ios iosfwd iostream istream iterator limits list locale map memory
memory_resource mutex new numeric optional ostream queue random ratio regex scoped_allocator set
shared_mutex sstream stack stdexcept streambuf string string_view system_error thread tuple type_traits
typeindex typeinfo unordered_map unordered_set utility valarray variant vector'

status=0
while IFS= read -r file; do
  # The backends are the seam; the command-line tool is a host on top of the
  # library, with libraries of its own.
  case "$file" in src/foundation/platform_posix.cpp|src/foundation/platform_win32.cpp|src/tool/*) continue ;; esac
  while IFS= read -r header; do
    case "$header" in nebuapi/*) continue ;; esac
    # The processor's intrinsics are the compiler's, not the system's: the
    # streaming copy alone uses them.
    if [[ "$file" == src/foundation/streaming_copy.cpp && "$header" == emmintrin.h ]]; then continue; fi
    if ! grep -qw -- "$header" <<<"$standard"; then
      echo "$file includes <$header>, which is not part of the C++ standard library"
      status=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*<\([^>]*\)>.*/\1/p' "$file")
  if grep -nE '^[[:space:]]*#[[:space:]]*(if|elif|ifdef|ifndef).*(_WIN32|_WIN64|__linux__|__unix__|__APPLE__|_MSC_VER|__MINGW)' "$file"; then
    echo "$file tests the platform with the preprocessor"
    status=1
  fi
done < <(find src include -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
exit $status
