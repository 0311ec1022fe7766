// Whether an output would be one of a command's inputs, or something no
// file may replace.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nebutool {

// The first of `inputs` that `output` is the very file of: by device and
// file number, so through a hard link, a symbolic link or another spelling
// of the path. Nothing when there is none, or `output` does not exist.
std::optional<std::string> SameFileAsOneOf(const std::string& output, const std::vector<std::string>& inputs);

// Why `output` cannot be a file written in its place ("is a folder", "is not
// a regular file"), following links; nothing when it is a regular file or
// does not exist.
std::optional<std::string> NotAFileToReplace(const std::string& output);

}  // namespace nebutool
