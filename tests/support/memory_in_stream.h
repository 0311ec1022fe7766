// An input stream over bytes in memory, for decoding tests. It remembers the
// largest single read asked of it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/file_streams.h"

namespace nebu::test {

class MemoryInStream final : public qkbase::IInFileStream {
public:
    explicit MemoryInStream(std::string bytes) : bytes(std::move(bytes)) {}

    bool Read(void* buffer, std::uint64_t size) override {
        largestRead = std::max(largestRead, size);
        const std::uint64_t available = position < bytes.size() ? bytes.size() - position : 0;
        lastReadCount = std::min(size, available);
        if (lastReadCount != 0) std::memcpy(buffer, bytes.data() + position, lastReadCount);
        position += lastReadCount;
        return lastReadCount == size;
    }
    bool SeekForward(std::int64_t distance) override { return SeekAbsolute(position + distance); }
    bool SeekBackward(std::uint64_t distance) override {
        return distance <= position && SeekAbsolute(position - distance);
    }
    bool SeekAbsolute(std::uint64_t target) override {
        if (target > bytes.size()) return false;
        position = target;
        return true;
    }
    std::uint64_t LastReadCount() override { return lastReadCount; }
    std::uint64_t Tell() override { return position; }

    std::uint64_t LargestRead() const { return largestRead; }

private:
    std::string bytes;
    std::uint64_t position = 0;
    std::uint64_t lastReadCount = 0;
    std::uint64_t largestRead = 0;
};

}  // namespace nebu::test
