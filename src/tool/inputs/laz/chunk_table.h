// Where a LAZ file's chunks are: the chunk table after the points (found
// through the 64-bit offset before them, or at the file's end where that
// was not written), itself arithmetic coded: each chunk's byte size, and
// for variable chunks its point count, predicted from the chunk before.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "inputs/laz/laz_layout.h"

namespace nebutool::laz {

struct Chunk {
    std::uint64_t offset = 0;  // in the file
    std::uint64_t bytes = 0;
    std::uint64_t points = 0;
    std::uint64_t firstPoint = 0;  // the number of the chunk's first point in the file
};

// The raw bytes the table's reading needs: the 8-byte offset at the start
// of the point data, and the file's bytes from the table on.
struct ChunkTableSource {
    std::uint64_t pointOffset = 0;  // where the point data starts
    std::uint64_t pointCount = 0;   // the header's
    std::uint64_t fileSize = 0;
    std::uint64_t dataEnd = 0;  // where the point data must end: the first extended VLR, or the file's end
};

// Reads the table with `read(offset, bytes, out)` (false where the file
// does not hold those bytes) and checks every chunk against the data and
// the header's point count. Throws LazFault.
template <class ReadBytes>
std::vector<Chunk> ReadChunkTable(const LazLayout& layout, const ChunkTableSource& source, ReadBytes&& read);

// The table's entries decoded from its coded bytes; the parts above check
// and place them.
std::vector<Chunk> DecodeChunkEntries(const unsigned char* bytes, std::size_t size, std::uint32_t count,
                                      bool variable);
// Places decoded entries one after another from `firstChunk` and checks
// them against the header's point count and the table's place.
void PlaceChunks(std::vector<Chunk>& chunks, const LazLayout& layout, std::uint64_t firstChunk,
                 std::uint64_t tableStart, std::uint64_t pointCount);

template <class ReadBytes>
std::vector<Chunk> ReadChunkTable(const LazLayout& layout, const ChunkTableSource& source, ReadBytes&& read) {
    unsigned char field[8];
    if (!read(source.pointOffset, 8, field)) throw LazFault("the file ends before the chunk table's offset");
    std::uint64_t tableStart = 0;
    for (int i = 7; i >= 0; --i) tableStart = (tableStart << 8) | field[i];
    if (tableStart == ~std::uint64_t{0}) {
        // Written without going back: the offset is the file's last 8 bytes.
        if (source.fileSize < 8 || !read(source.fileSize - 8, 8, field)) {
            throw LazFault("the chunk table's offset is not in the file");
        }
        tableStart = 0;
        for (int i = 7; i >= 0; --i) tableStart = (tableStart << 8) | field[i];
    }
    const std::uint64_t firstChunk = source.pointOffset + 8;
    if (tableStart < firstChunk || tableStart > source.dataEnd || source.dataEnd - tableStart < 8) {
        throw LazFault("the chunk table's offset " + std::to_string(tableStart) +
                       " is not between the point data's start at byte " + std::to_string(firstChunk) +
                       " and its end at byte " + std::to_string(source.dataEnd));
    }
    unsigned char head[8];
    if (!read(tableStart, 8, head)) throw LazFault("the file ends inside the chunk table's header");
    const std::uint32_t version = head[0] | head[1] << 8 | head[2] << 16 | std::uint32_t{head[3]} << 24;
    const std::uint32_t count = head[4] | head[5] << 8 | head[6] << 16 | std::uint32_t{head[7]} << 24;
    if (version != 0) throw LazFault("chunk table version " + std::to_string(version) + ", where 0 is read");
    // Each chunk is at least one byte and one point: a count beyond both
    // cannot be true, and is never allocated for.
    if (count > tableStart - firstChunk || count > source.pointCount) {
        throw LazFault("the chunk table lists " + std::to_string(count) + " chunks for " +
                       std::to_string(source.pointCount) + " points in " + std::to_string(tableStart - firstChunk) +
                       " bytes");
    }
    // Each entry takes at most a few bytes more than its two 32-bit values.
    const std::uint64_t most = std::uint64_t{count} * 16 + 16;
    const std::uint64_t size = std::min<std::uint64_t>(most, source.fileSize - tableStart - 8);
    std::vector<unsigned char> coded(static_cast<std::size_t>(size));
    if (!read(tableStart + 8, coded.size(), coded.data())) throw LazFault("the file ends inside the chunk table");
    std::vector<Chunk> chunks =
        DecodeChunkEntries(coded.data(), coded.size(), count, layout.chunkPoints == kVariableChunks);
    PlaceChunks(chunks, layout, firstChunk, tableStart, source.pointCount);
    return chunks;
}

}  // namespace nebutool::laz
