#include "platform/native_paths.h"

namespace nebutool {

// POSIX names are bytes, which the tool's UTF-8 strings are already.
std::filesystem::path PathOf(const std::string& utf8) { return std::filesystem::path(utf8); }

std::string Utf8Of(const std::filesystem::path& path) { return path.native(); }

std::FILE* OpenFile(const std::string& utf8, const char* mode) { return std::fopen(utf8.c_str(), mode); }

}  // namespace nebutool
