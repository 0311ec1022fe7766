#include "outputs/same_file.h"

#include <filesystem>
#include <system_error>

namespace nebutool {

std::optional<std::string> SameFileAsOneOf(const std::string& output, const std::vector<std::string>& inputs) {
    for (const std::string& input : inputs) {
        std::error_code error;
        // False, with an error, when either does not exist.
        if (std::filesystem::equivalent(output, input, error)) return input;
    }
    return std::nullopt;
}

}  // namespace nebutool
