/*
 * Decodes the entries of the chunk table and turns them into places in the file.
 * DecodeChunkEntries fills in the byte sizes, and the point counts only for variable chunks.
 * PlaceChunks then needs the entries in table order, since each chunk's offset and first point are
 * the sums of those before it.
 */
#include "inputs/laz/chunk_table.h"

#include "inputs/laz/integer_decoder.h"

namespace nebutool::laz {

std::vector<Chunk> DecodeChunkEntries(const unsigned char* bytes, std::size_t size, std::uint32_t count,
                                      bool variable) {
    std::vector<Chunk> chunks(count);
    ArithmeticDecoder decoder;
    decoder.Start(bytes, bytes + size);
    IntegerDecoder values(32, 2);
    std::int32_t points = 0;
    std::int32_t bytesBefore = 0;
    for (Chunk& chunk : chunks) {
        if (variable) {
            points = values.Decode(decoder, points, 0);
            chunk.points = static_cast<std::uint32_t>(points);
        }
        bytesBefore = values.Decode(decoder, bytesBefore, 1);
        // Going through 32 unsigned bits keeps a size of 2^31 or more from being sign-extended: a
        // decoded -1 is stored as 4294967295.
        chunk.bytes = static_cast<std::uint32_t>(bytesBefore);
    }
    if (decoder.Damaged()) throw LazFault("the chunk table runs past the end of the file or is damaged");
    return chunks;
}

void PlaceChunks(std::vector<Chunk>& chunks, const LazLayout& layout, std::uint64_t firstChunk,
                 std::uint64_t tableStart, std::uint64_t pointCount) {
    const bool variable = layout.chunkPoints == kVariableChunks;
    std::uint64_t offset = firstChunk;
    std::uint64_t points = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        Chunk& chunk = chunks[i];
        // 120000 points in chunks of 50000 give 50000, 50000 and 20000; a fourth entry would get 0
        // and be refused below.
        if (!variable) chunk.points = std::min<std::uint64_t>(layout.chunkPoints, pointCount - points);
        const std::string which = "chunk " + std::to_string(i) + " of the chunk table";
        if (chunk.points == 0 || pointCount - points < chunk.points) {
            throw LazFault(which + " holds " + std::to_string(chunk.points) + " points, beyond the header's " +
                           std::to_string(pointCount));
        }
        // The subtraction does not wrap as long as firstChunk is not beyond tableStart, because
        // each accepted chunk leaves offset at or below it.
        if (tableStart - offset < chunk.bytes) {
            throw LazFault(which + " at byte " + std::to_string(offset) + " of " + std::to_string(chunk.bytes) +
                           " bytes runs past the chunk table at byte " + std::to_string(tableStart));
        }
        chunk.offset = offset;
        chunk.firstPoint = points;
        offset += chunk.bytes;
        points += chunk.points;
    }
    // Too many points were refused in the loop, so this catches too few.
    if (points != pointCount) {
        throw LazFault("the chunk table's " + std::to_string(chunks.size()) + " chunks hold " +
                       std::to_string(points) + " points, where the header says " + std::to_string(pointCount));
    }
}

}  // namespace nebutool::laz
