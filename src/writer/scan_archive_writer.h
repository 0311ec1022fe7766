// What every archive writer engine offers the public writers.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/point_types.h"

namespace nebu {

class ScanArchiveWriter {
public:
    virtual ~ScanArchiveWriter() = default;

    // Creates the archive file; false when it cannot be created.
    virtual bool Open(const std::wstring& path) = 0;
    // Finishes the archive; false when something of it could not be written.
    virtual bool Close() = 0;
    // Registers a block of `count` points without writing any of them.
    virtual bool DeclareBlock(std::uint32_t blockIndex, int count) = 0;
    // Writes a whole block; blocks come in increasing index order.
    virtual bool WriteBlock(std::uint32_t blockIndex, const Point* points, std::uint32_t count,
                            std::uint32_t flags) = 0;
    // Adds points to the block with the highest index.
    virtual bool AppendToLastBlock(std::uint32_t blockIndex, const Point* points, std::uint32_t count) = 0;
    // Replaces the points of a block already written.
    virtual bool RewriteBlock(std::uint32_t blockIndex, const Point* points, std::uint32_t count) = 0;
};

}  // namespace nebu
