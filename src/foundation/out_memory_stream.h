// An output stream over a growable memory buffer; the writer assembles the
// header area in one before it goes to the file.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/file_streams.h"

namespace qkbase {

class OutMemoryStream final : public IOutFileStream {
public:
    // Copies at the position, overwriting what is there and growing the buffer.
    void Write(const char* data, std::uint64_t size) override;
    // Seeks stay within the bytes written so far.
    bool SeekAbsolute(std::uint64_t position) override;
    bool SeekForward(std::int64_t distance) override;
    bool SeekBackward(std::uint64_t distance) override;
    std::uint64_t Tell() override { return position; }

    // The first byte; valid until the next Write.
    const char* GetBuffer() const { return buffer.data(); }
    // Bytes held, up to the furthest position written.
    std::uint64_t BufferSize() const { return buffer.size(); }

private:
    std::vector<char> buffer;
    std::uint64_t position = 0;
};

}  // namespace qkbase
