// The abstract streams through which headers are written and read. Archive
// files implement them (NEBUOutFile, NEBUInFile), and so does OutMemoryStream.
#pragma once

#include <cstdint>

namespace qkbase {

class IOutFileStream {
public:
    // Writes `size` bytes at the position and moves past them. Failures are
    // reported by exception (QKWritingException for files).
    virtual void Write(const char* data, std::uint64_t size) = 0;
    virtual bool SeekAbsolute(std::uint64_t position) = 0;
    virtual bool SeekForward(std::int64_t distance) = 0;
    virtual bool SeekBackward(std::uint64_t distance) = 0;
    virtual std::uint64_t Tell() = 0;
    virtual ~IOutFileStream() = default;
};

class IInFileStream {
public:
    // Reads `size` bytes at the position; true only when all of them arrived.
    // LastReadCount() tells how many did.
    virtual bool Read(void* buffer, std::uint64_t size) = 0;
    virtual bool SeekForward(std::int64_t distance) = 0;
    virtual bool SeekBackward(std::uint64_t distance) = 0;
    virtual bool SeekAbsolute(std::uint64_t position) = 0;
    virtual std::uint64_t LastReadCount() = 0;
    virtual std::uint64_t Tell() = 0;
    virtual ~IInFileStream() = default;
};

}  // namespace qkbase
