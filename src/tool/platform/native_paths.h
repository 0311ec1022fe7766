// The tool names files in UTF-8, as it takes them from its command line;
// the system names them in its own form (bytes on POSIX, UTF-16 on Windows).
// These cross between the two, one source file per platform, so that any
// name the system can hold reaches the file it names.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace nebutool {

// The path a UTF-8 name stands for.
std::filesystem::path PathOf(const std::string& utf8);
// The path's name in UTF-8, as PathOf takes it back.
std::string Utf8Of(const std::filesystem::path& path);
// std::fopen of a UTF-8 name; null with errno set on failure.
std::FILE* OpenFile(const std::string& utf8, const char* mode);

}  // namespace nebutool
