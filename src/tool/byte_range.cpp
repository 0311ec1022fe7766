#include "byte_range.h"

#include <limits>

namespace nebutool {
namespace {

constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();

// Reads the digits of `text` from `at` on, stopping at the first non-digit;
// a number too large saturates at kMost. False, with `value` unchanged,
// when there is no digit.
bool ReadNumber(const std::string& text, std::size_t& at, std::uint64_t& value) {
    const std::size_t start = at;
    std::uint64_t number = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[at] - '0');
        number = number > (kMost - digit) / 10 ? kMost : number * 10 + digit;
        ++at;
    }
    if (at == start) return false;
    value = number;
    return true;
}

}  // namespace

ByteRange PickRange(const std::string& header, std::uint64_t size) {
    ByteRange range;
    if (header.empty()) return range;
    range.kind = ByteRange::Refused;
    const std::string unit = "bytes=";
    if (header.compare(0, unit.size(), unit) != 0) return range;
    std::size_t at = unit.size();
    std::uint64_t first = 0;
    std::uint64_t last = kMost;
    const bool hasFirst = ReadNumber(header, at, first);
    if (at >= header.size() || header[at] != '-') return range;
    ++at;
    const bool hasLast = ReadNumber(header, at, last);
    if (at != header.size() || (!hasFirst && !hasLast) || size == 0) return range;
    if (!hasFirst) {
        // The last `last` bytes.
        if (last == 0) return range;
        first = last >= size ? 0 : size - last;
        last = size - 1;
    } else {
        if ((hasLast && last < first) || first >= size) return range;
        if (last > size - 1) last = size - 1;
    }
    range.kind = ByteRange::Slice;
    range.first = first;
    range.last = last;
    return range;
}

}  // namespace nebutool
