/*
 * Turns an archive of the older format into the tables the reader works with. Header, level table
 * and block table are read front to back, and the counts are checked against the file length
 * before a buffer is sized from them. The offsets, capacities and sizes the tables claim are then
 * checked together. Only after that is root filled in, so a parse that ends in Failed or NotLegacy
 * has written nothing to it.
 */
#include "reader/legacy_parse.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/byte_codec.h"
#include "foundation/file_ops.h"
#include "format/archive_layout.h"
#include "format/header_fields.h"
#include "reader/archive_parse.h"

namespace nebu {
namespace {

// Must equal the sum of the fields taken from summary below: 4 + 4 + 8 + 8 + 48 for the box + 8 +
// 8.
constexpr std::size_t kHeaderBytes = 88;
constexpr std::size_t kLevelEntryBytes = 20;  // step, capacity, byte size
constexpr std::size_t kBlockEntryBytes = 60;
constexpr std::uint64_t kTableMarker = 0xFFFFFFFFFFFFFFFF;
constexpr std::uint64_t kTrailerMarker = 0xFFFFFFFFFFFFFFFE;
constexpr std::size_t kTrailerBytes = 16;

// Reads the open file from its start, piece by piece, never past what it
// holds.
class SequentialFile {
public:
    explicit SequentialFile(NEBUInFile& file) : file(file) {}

    bool Read(std::vector<std::uint8_t>& bytes, std::size_t size) {
        bytes.resize(size);
        return file.Read(bytes.data(), size);
    }

private:
    NEBUInFile& file;
};

}  // namespace

LegacyParse ParseLegacyArchive(NEBUInFile& stream, FileParameters& root) {
    const std::uint64_t fileLength = LengthOfFile(stream.File());
    if (fileLength == kUnknownPosition || !stream.SeekAbsolute(0)) return LegacyParse::Failed;
    SequentialFile file(stream);

    std::vector<std::uint8_t> header;
    if (!file.Read(header, 3)) return LegacyParse::Failed;
    // Three bytes are read on their own so that a short file of another kind is still reported as
    // NotLegacy; asking for all 88 first could turn it into Failed.
    if (std::memcmp(header.data(), "DPQ", 3) != 0) return LegacyParse::NotLegacy;
    std::vector<std::uint8_t> rest;
    if (!file.Read(rest, kHeaderBytes - 3)) return LegacyParse::Failed;
    header.insert(header.end(), rest.begin(), rest.end());

    ByteReader summary(header.data(), header.size());
    std::array<std::uint8_t, 4> signature{};
    summary.Bytes(signature.data(), signature.size());
    std::uint32_t version = 0;
    std::uint64_t pointSize = 0;
    std::uint64_t pointCount = 0;
    qkbase::tBoundingBox<double> box;
    std::uint64_t levelCount = 0;
    std::uint64_t blockCountField = 0;
    summary.U32(version);
    summary.U64(pointSize);
    summary.U64(pointCount);
    ReadBox(summary, box);
    summary.U64(levelCount);
    summary.U64(blockCountField);

    // Points reach hosts as 20-byte records; other sizes cannot be delivered.
    if (pointSize != kPointSize) return LegacyParse::Failed;
    // Both tables must fit in the file before anything is allocated for them.
    const std::uint64_t afterHeader = fileLength - kHeaderBytes;
    // Dividing the space left, rather than multiplying the count, keeps a huge count from
    // wrapping. The 8 bytes are the table marker. In a file of 196 bytes, 108 follow the header,
    // so at most (108 - 8) / 20 = 5 levels pass.
    if (afterHeader < 8 || levelCount == 0 || levelCount > (afterHeader - 8) / kLevelEntryBytes) {
        return LegacyParse::Failed;
    }
    // A field of 0x100000002 gives 2 blocks, while 0x80000000 turns negative and is refused below.
    // The root keeps the whole field.
    const auto blockCount = static_cast<std::int32_t>(static_cast<std::uint32_t>(blockCountField));
    const std::uint64_t afterLevels = afterHeader - kLevelEntryBytes * levelCount - 8;
    if (blockCount < 1 || static_cast<std::uint64_t>(blockCount) > afterLevels / kBlockEntryBytes) {
        return LegacyParse::Failed;
    }

    std::vector<std::uint8_t> levelTable;
    if (!file.Read(levelTable, kLevelEntryBytes * levelCount + 8)) return LegacyParse::Failed;
    const auto n = static_cast<std::size_t>(levelCount);
    std::vector<LevelsInfoEntry> levels(n);
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // The table is stored column by column, not entry by entry: for n = 2 the steps lie at
        // bytes 0 and 8, the capacities at 16 and 20, the sizes at 24 and 32, and the marker at
        // 40.
        const std::uint64_t step = LoadU64(levelTable.data() + 8 * i);
        if (step > ~offset) return LegacyParse::Failed;  // the offsets would wrap
        offset += step;
        levels[i].offset = offset;
        levels[i].capacity = LoadU32(levelTable.data() + 8 * n + 4 * i);
        levels[i].byteSize = LoadU64(levelTable.data() + 12 * n + 8 * i);
    }
    if (LoadU64(levelTable.data() + 20 * n) != kTableMarker) return LegacyParse::Failed;

    std::vector<std::uint8_t> blockTable;
    if (!file.Read(blockTable, kBlockEntryBytes * static_cast<std::size_t>(blockCount))) return LegacyParse::Failed;
    std::vector<BlocksInfoEntry> blocks(static_cast<std::size_t>(blockCount));
    ByteReader entries(blockTable.data(), blockTable.size());
    for (BlocksInfoEntry& block : blocks) {
        entries.U32(block.pointCount);
        entries.U32(block.lastLevel);
        entries.U32(block.lastLevelCount);
        ReadBox(entries, block.box);
    }
    if (!LevelsLieInTheArchive(levels, fileLength) || !CapacitiesFitTheirBlocks(levels, blocks) ||
        !LevelSizesMatchTheirRuns(levels, blocks)) {
        return LegacyParse::Failed;
    }

    std::vector<std::uint8_t> marker;
    std::vector<std::uint8_t> trailer;
    // A missing marker, another value there or a trailer cut short still ends in Parsed, just
    // without a trailer.
    const bool hasTrailer = file.Read(marker, 8) && LoadU64(marker.data()) == kTrailerMarker &&
                            file.Read(trailer, kTrailerBytes);

    root.signature = signature;
    root.version = version;
    root.pointSize = pointSize;
    root.pointCount = pointCount;
    root.boundingBox = box;
    root.levelCount = levelCount;
    root.blockCount = blockCountField;
    root.archivePath = stream.Path();
    BuildTables(levels, blocks, root.tables);
    root.tables.pointCount = pointCount;
    // Loses nothing, since any size but kPointSize was refused above.
    root.tables.pointSize = static_cast<std::uint32_t>(pointSize);
    root.tables.boundingBox = box;
    if (hasTrailer) {
        std::copy(trailer.begin(), trailer.end(), root.tables.legacyTrailer.begin());
        // Sixteen zero bytes are copied like any other trailer but not flagged as valid.
        root.tables.legacyTrailerValid =
            std::any_of(trailer.begin(), trailer.end(), [](std::uint8_t byte) { return byte != 0; });
    }
    return LegacyParse::Parsed;
}

}  // namespace nebu
