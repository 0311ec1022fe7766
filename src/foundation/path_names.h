// Spellings of archive paths, and which file they name. Registry keys and
// archive files use the short form, level files the long form; "\\?\" marks a
// path that must be used as it is given. Whether two spellings are one file
// is told by the file's identity, never by their text.
#pragma once

#include <string>

namespace nebu {

constexpr wchar_t kLongPathPrefix[] = L"\\\\?\\";

// Whether "\\?\" occurs anywhere in the path.
bool HasLongPathPrefix(const std::wstring& path);

// The system's one spelling of an existing file (its short name on Windows,
// its canonical absolute path on POSIX); the path unchanged when there is none
// or it does not fit.
std::wstring ShortPathName(const std::wstring& path);

// The full spelling of an existing file; the path unchanged otherwise.
std::wstring LongPathName(const std::wstring& path);

// Whether the drive and directory of both paths are the same text, code unit
// for code unit. The directory is everything up to the last '/' or '\'; a
// drive is a leading "X:". Nothing is resolved: "a/../b/x" and "b/x" differ.
bool IsSameFolder(const std::wstring& a, const std::wstring& b);

// Whether both paths name one existing file, however each is spelled (case,
// separators, "..", prefixes, short names, links). A path naming nothing is
// no file: false.
bool IsSameFile(const std::wstring& a, const std::wstring& b);

}  // namespace nebu
