// The part of a file that a request's Range header asks for. One range of
// bytes is served ("bytes=a-b", "bytes=a-", "bytes=-n"); anything else in
// the header (several ranges, another unit, a malformed or empty range, one
// starting past the end) is refused, answered by 416.
#pragma once

#include <cstdint>
#include <string>

namespace nebutool {

struct ByteRange {
    enum Kind { Whole, Slice, Refused };
    Kind kind = Whole;
    std::uint64_t first = 0;  // a Slice's bytes, `last` included
    std::uint64_t last = 0;
};

// `header` is the Range header's value, empty when there is none (the whole
// file); `size` is the file's length. A last byte past the end is cut to it,
// a suffix longer than the file takes all of it.
ByteRange PickRange(const std::string& header, std::uint64_t size);

}  // namespace nebutool
