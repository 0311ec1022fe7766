#include "inputs/text_fields.h"

#include <charconv>

namespace nebutool {

void SplitFields(std::string_view line, std::string_view separators, std::vector<std::string_view>& fields) {
    fields.clear();
    std::size_t start = line.find_first_not_of(separators);
    while (start != std::string_view::npos) {
        const std::size_t end = line.find_first_of(separators, start);
        fields.push_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = line.find_first_not_of(separators, end);
    }
}

bool ParseNumber(std::string_view field, double& value) {
    // from_chars takes no '+', which text files do write.
    if (field.size() > 1 && field.front() == '+' && field[1] != '-') field.remove_prefix(1);
    const char* end = field.data() + field.size();
    const std::from_chars_result result = std::from_chars(field.data(), end, value);
    return result.ec == std::errc() && result.ptr == end && !field.empty();
}

bool ParseCount(std::string_view field, std::uint64_t& value) {
    const char* end = field.data() + field.size();
    const std::from_chars_result result = std::from_chars(field.data(), end, value);
    return result.ec == std::errc() && result.ptr == end && !field.empty();
}

std::string Quote(std::string_view field) {
    constexpr std::size_t kShown = 40;
    std::string quoted = "'";
    for (std::size_t i = 0; i < field.size() && i < kShown; ++i) {
        const auto c = static_cast<unsigned char>(field[i]);
        quoted.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    if (field.size() > kShown) quoted += "...";
    return quoted + "'";
}

}  // namespace nebutool
