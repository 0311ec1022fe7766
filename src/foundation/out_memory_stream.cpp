/*
 * Keeps written bytes in a vector with a separate position that never passes its end, so writes
 * leave no gaps.
 */
#include "foundation/out_memory_stream.h"

#include <cstring>

namespace qkbase {

void OutMemoryStream::Write(const char* data, std::uint64_t size) {
    // Returns early because an empty vector's data() may be null, which memcpy must not be given.
    if (size == 0) return;
    const std::uint64_t end = position + size;
    if (end > buffer.size()) buffer.resize(static_cast<std::size_t>(end));
    std::memcpy(buffer.data() + position, data, static_cast<std::size_t>(size));
    position = end;
}

bool OutMemoryStream::SeekAbsolute(std::uint64_t target) {
    if (target > buffer.size()) return false;
    position = target;
    return true;
}

bool OutMemoryStream::SeekForward(std::int64_t distance) {
    // Negated as unsigned, since the most negative distance has no positive int64 counterpart.
    if (distance < 0) return SeekBackward(0 - static_cast<std::uint64_t>(distance));
    if (static_cast<std::uint64_t>(distance) > buffer.size() - position) return false;
    position += static_cast<std::uint64_t>(distance);
    return true;
}

bool OutMemoryStream::SeekBackward(std::uint64_t distance) {
    if (distance > position) return false;
    position -= distance;
    return true;
}

}  // namespace qkbase
