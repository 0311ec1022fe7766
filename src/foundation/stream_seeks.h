// The seeks shared by both file streams, with the checks that keep unsigned
// distances within the signed range of the system call.
#pragma once

#include <cstdint>
#include <limits>

#include "foundation/file_ops.h"

namespace nebu {

inline bool SeekStreamAbsolute(const FileHandle& file, std::uint64_t position) {
    if (position > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    return SeekFile(file, static_cast<std::int64_t>(position), SeekFrom::Start);
}

inline bool SeekStreamBackward(const FileHandle& file, std::uint64_t distance) {
    if (distance > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    return SeekFile(file, static_cast<std::int64_t>(distance), SeekFrom::Backward);
}

}  // namespace nebu
