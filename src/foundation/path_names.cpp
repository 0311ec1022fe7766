#include "foundation/path_names.h"

#include "foundation/platform.h"

namespace nebu {
namespace {

// Drive and directory of a path: the text up to and including its last
// separator, or its drive when it has no separator.
std::wstring FolderPart(const std::wstring& path) {
    const std::size_t separator = path.find_last_of(L"/\\");
    if (separator != std::wstring::npos) return path.substr(0, separator + 1);
    if (path.size() >= 2 && path[1] == L':') return path.substr(0, 2);
    return std::wstring();
}

}  // namespace

bool HasLongPathPrefix(const std::wstring& path) { return path.find(kLongPathPrefix) != std::wstring::npos; }

std::wstring ShortPathName(const std::wstring& path) { return ActivePlatform().ShortPathName(path); }

std::wstring LongPathName(const std::wstring& path) { return ActivePlatform().LongPathName(path); }

bool IsSameFolder(const std::wstring& a, const std::wstring& b) { return FolderPart(a) == FolderPart(b); }

bool IsSameFile(const std::wstring& a, const std::wstring& b) {
    const std::optional<FileIdentity> identity = IdentityOfFile(a);
    return identity && identity == IdentityOfFile(b);
}

}  // namespace nebu
