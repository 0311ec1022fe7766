#include "platform/native_paths.h"

#include <stdio.h>

#include "text.h"

namespace nebutool {

// Windows names are UTF-16. A std::filesystem::path made from a narrow
// string would be read in the process's code page, so the tool never makes
// one: it goes through the wide form.
std::filesystem::path PathOf(const std::string& utf8) { return std::filesystem::path(Widen(utf8)); }

std::string Utf8Of(const std::filesystem::path& path) { return Narrow(path.native()); }

std::FILE* OpenFile(const std::string& utf8, const char* mode) {
    return ::_wfopen(Widen(utf8).c_str(), Widen(mode).c_str());
}

}  // namespace nebutool
