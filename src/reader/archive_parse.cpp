#include "reader/archive_parse.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "foundation/file_ops.h"
#include "format/archive_layout.h"
#include "format/blocks_info_header.h"
#include "format/file_info_header.h"
#include "format/levels_info_header.h"
#include "format/scan_info_header.h"

namespace nebu {
namespace {

// No level is longer than the file layer can address.
constexpr std::uint64_t kLargestLevelBytes = std::uint64_t{1} << 50;

bool ReadHeaderAt(NEBUInFile& file, std::uint64_t offset, qkbase::IOHeader& header) {
    return file.SeekAbsolute(offset) && header.Read(&file) != 0;
}

}  // namespace

// Whether every level's size matches the runs the block table puts into it:
// capacity points for each block passing through, the last level's count for
// each block ending there. A level must hold them, and may claim no more than
// them padded, so that memory and reads follow the points and not a size
// that a few bytes of the file can make enormous. Counted per level, so the
// work stays linear in blocks plus levels whatever the table claims.
bool LevelSizesMatchTheirRuns(const std::vector<LevelsInfoEntry>& levels, const std::vector<BlocksInfoEntry>& blocks) {
    const std::size_t levelCount = levels.size();
    std::vector<std::uint64_t> endingHere(levelCount, 0);
    std::vector<std::uint64_t> lastCounts(levelCount, 0);
    for (const BlocksInfoEntry& block : blocks) {
        if (block.lastLevel >= levelCount) return false;
        ++endingHere[block.lastLevel];
        lastCounts[block.lastLevel] += block.lastLevelCount;
    }
    std::uint64_t passingThrough = blocks.size();  // blocks reaching beyond the current level, plus those ending in it
    for (std::size_t level = 0; level < levelCount; ++level) {
        const std::uint64_t fullBlocks = passingThrough - endingHere[level];
        const std::uint64_t limitPoints = levels[level].byteSize / kPointSize;
        const std::uint64_t capacity = levels[level].capacity;
        if (fullBlocks != 0 && capacity > limitPoints / fullBlocks) return false;
        const std::uint64_t points = capacity * fullBlocks;
        if (lastCounts[level] > limitPoints - points) return false;
        if (levels[level].byteSize > PaddedLevelBytes((points + lastCounts[level]) * kPointSize)) return false;
        passingThrough = fullBlocks;
    }
    return true;
}

// Capacities are the table's own (older archives store others than the
// writers' 256, 512, ...), and every position in a block follows from them.
bool CapacitiesFitTheirBlocks(const std::vector<LevelsInfoEntry>& levels, const std::vector<BlocksInfoEntry>& blocks) {
    std::uint64_t firstPoint = 0;  // kept in 32 bits, like a block's count
    for (const LevelsInfoEntry& entry : levels) {
        if (entry.capacity == 0 || firstPoint > std::numeric_limits<std::uint32_t>::max()) return false;
        firstPoint += entry.capacity;
    }
    return std::all_of(blocks.begin(), blocks.end(), [&](const BlocksInfoEntry& block) {
        return block.lastLevel < levels.size() && block.lastLevelCount <= levels[block.lastLevel].capacity;
    });
}

bool LevelsLieInTheArchive(const std::vector<LevelsInfoEntry>& levels, std::uint64_t archiveLength) {
    std::uint64_t previousEnd = 0;
    for (const LevelsInfoEntry& entry : levels) {
        if (entry.byteSize > kLargestLevelBytes || entry.offset < previousEnd ||
            entry.offset > archiveLength || entry.byteSize > archiveLength - entry.offset) {
            return false;
        }
        previousEnd = entry.offset + entry.byteSize;
    }
    return true;
}

void BuildTables(const std::vector<LevelsInfoEntry>& levels, const std::vector<BlocksInfoEntry>& blocks,
                 ArchiveTables& tables) {
    tables = ArchiveTables();
    std::uint32_t firstPoint = 0;
    for (const LevelsInfoEntry& entry : levels) {
        LevelRecord record;
        record.capacity = entry.capacity;
        record.byteSize = static_cast<std::int64_t>(entry.byteSize);
        record.offset = entry.offset;
        record.firstPoint = firstPoint;
        firstPoint += entry.capacity;
        tables.maxCapacity = std::max(tables.maxCapacity, entry.capacity);
        tables.maxLevelBytes = std::max(tables.maxLevelBytes, entry.byteSize);
        tables.levels.push_back(std::move(record));
    }
    tables.blocks.reserve(blocks.size());
    for (std::uint32_t index = 0; index < blocks.size(); ++index) {
        const BlocksInfoEntry& entry = blocks[index];
        tables.blocks.push_back(BlockRecord{entry.pointCount, entry.lastLevelCount, entry.lastLevel, entry.box});
        for (std::uint32_t level = 0; level <= entry.lastLevel; ++level) tables.levels[level].blockIndices.push_back(index);
    }
}

namespace {

// Why a level file the header names cannot be used: one the system refuses
// (held by another, not readable) by the system's error; one that is missing
// makes the archive incomplete.
OpenFailure LevelFileFailure(std::int32_t code) {
    const OpenFailure failure = FailureOfSystemError(code);
    if (failure.reason == OpenReason::NotFound || failure.reason == OpenReason::Other) {
        return {OpenReason::Damaged, code};
    }
    return failure;
}

}  // namespace

bool ParseCurrentArchive(const MainFileHeader& main, NEBUInFile& file, const std::wstring& levelFileBase,
                         FileParameters& root, OpenFailure& failure) {
    failure = OpenFailure{OpenReason::Damaged, 0};
    if (main.fileInfoOffset == 0 || main.scanInfoOffset == 0 || main.levelsInfoOffset == 0 ||
        main.blocksInfoOffset == 0) {
        return false;
    }
    const std::uint32_t version = main.GetReadVersion();
    if (version / 100 > 4) return false;
    const bool hyperLevel = version / 100 == 4;

    FileInfoHeader fileInfo;
    ScanInfoHeader scanInfo;
    LevelsInfoHeader levelsInfo;
    BlocksInfoHeader blocksInfo;
    if (!ReadHeaderAt(file, main.fileInfoOffset, fileInfo) || !ReadHeaderAt(file, main.scanInfoOffset, scanInfo) ||
        !ReadHeaderAt(file, main.levelsInfoOffset, levelsInfo) ||
        !ReadHeaderAt(file, main.blocksInfoOffset, blocksInfo)) {
        return false;
    }

    // Where each level's data lie must exist: within the archive, or in a
    // level file exactly as long as the level.
    if (hyperLevel) {
        for (std::size_t level = 0; level < levelsInfo.levels.size(); ++level) {
            const LevelsInfoEntry& entry = levelsInfo.levels[level];
            NEBUInFile levelFile;
            if (!levelFile.Open(levelFileBase + std::to_wstring(level), false)) {
                failure = LevelFileFailure(levelFile.OpenError());
                return false;
            }
            const std::uint64_t length = LengthOfFile(levelFile.File());
            if (length == kUnknownPosition || length != entry.byteSize) return false;
        }
    } else {
        const std::uint64_t archiveLength = LengthOfFile(file.File());
        if (archiveLength == kUnknownPosition || !LevelsLieInTheArchive(levelsInfo.levels, archiveLength)) return false;
    }
    if (!CapacitiesFitTheirBlocks(levelsInfo.levels, blocksInfo.blocks) ||
        !LevelSizesMatchTheirRuns(levelsInfo.levels, blocksInfo.blocks)) {
        return false;
    }

    root.archivePath = file.Path();
    root.description = fileInfo.extraText;
    root.signature = {};
    root.pointSize = kPointSize;
    root.pointCount = scanInfo.pointCount;
    root.version = version;
    root.levelCount = levelsInfo.levelCount;
    root.blockCount = blocksInfo.blockCount;
    root.boundingBox = scanInfo.boundingBox;

    BuildTables(levelsInfo.levels, blocksInfo.blocks, root.tables);
    root.tables.pointCount = scanInfo.pointCount;
    root.tables.pointSize = kPointSize;
    root.tables.boundingBox = scanInfo.boundingBox;
    return true;
}

}  // namespace nebu
