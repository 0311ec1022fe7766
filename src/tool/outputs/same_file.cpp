#include "outputs/same_file.h"

#include <filesystem>
#include <system_error>

#include "platform/native_paths.h"

namespace nebutool {

std::optional<std::string> SameFileAsOneOf(const std::string& output, const std::vector<std::string>& inputs) {
    for (const std::string& input : inputs) {
        std::error_code error;
        // False, with an error, when either does not exist.
        if (std::filesystem::equivalent(PathOf(output), PathOf(input), error)) return input;
    }
    return std::nullopt;
}

std::optional<std::string> NotAFileToReplace(const std::string& output) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(PathOf(output), error);
    if (!std::filesystem::exists(status) || std::filesystem::is_regular_file(status)) return std::nullopt;
    if (std::filesystem::is_directory(status)) return "is a folder";
    return "is not a regular file";
}

}  // namespace nebutool
