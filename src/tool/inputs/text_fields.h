// Fields and numbers of text lines, as the text formats and the text headers
// of the binary ones spell them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nebutool {

inline constexpr std::string_view kBlanks = " \t\r\f\v";

// Fills `fields` with the runs of `line` between characters of
// `separators`; runs of separators count as one.
void SplitFields(std::string_view line, std::string_view separators, std::vector<std::string_view>& fields);

// Calls `visit(line)` for each line of `text` (without its "\n") while it
// returns true. The last line counts when it ends with "\n" or `whole`
// says that `text` is the rest of the file.
template <class Visit>
void ForEachLine(std::string_view text, bool whole, Visit&& visit) {
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            if (!whole) return;
            end = text.size();
        }
        if (!visit(text.substr(start, end - start))) return;
        start = end + 1;
    }
}

// A decimal number ("1", "-2.5e3", "+.5", "nan", "inf"), the whole field.
bool ParseNumber(std::string_view field, double& value);
// A decimal integer without sign, the whole field.
bool ParseCount(std::string_view field, std::uint64_t& value);

// The field in quotes for an error message: shortened, and with anything
// unprintable shown as '?', so that the message stays one line.
std::string Quote(std::string_view field);

}  // namespace nebutool
