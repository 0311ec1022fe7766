// The writer engine's assembly mode: the header area and the padding of an
// archive whose level data the caller places itself.
#include <nebuapi/exceptions.h>

#include <algorithm>
#include <vector>

#include "foundation/platform.h"
#include "format/archive_layout.h"
#include "writer/nebu_file_writer.h"

namespace nebu {

bool NEBUFileWriterV2::BeginAssembly(const std::vector<BlockRecord>& blocks,
                                     const std::vector<std::uint64_t>& levelDataBytes,
                                     std::vector<std::uint64_t>& levelOffsets) {
    if (!isOpen || failed || hyperLevel || assembling || !headers->tables.blocks.empty()) return false;
    assembling = true;
    assembledLevelBytes = levelDataBytes;

    ArchiveTables& tables = headers->tables;
    tables.blocks = blocks;
    headers->scanInfo.pointCount = 0;
    for (const BlockRecord& block : blocks) headers->scanInfo.pointCount += block.pointCount;
    tables.levels.clear();
    for (std::uint32_t level = 0; level < levelDataBytes.size(); ++level) {
        LevelRecord record;
        record.capacity = LevelCapacity(level);
        record.firstPoint = static_cast<std::uint32_t>(PointsBelowLevel(level));
        record.offset = ~std::uint64_t{0};
        tables.levels.push_back(std::move(record));
    }
    headers->levelsInfo.levelCount = static_cast<std::uint32_t>(levelDataBytes.size());
    UniteBlockBoxes();
    if (!WriteHeaders()) return false;

    // Each level's zeros go after where its data will lie; the file then has
    // its whole length and the data fill the gaps before them.
    const std::vector<LevelsInfoEntry>& entries = headers->levelsInfo.levels;
    std::vector<char> zeros;
    levelOffsets.clear();
    for (std::size_t level = 0; level < entries.size(); ++level) {
        levelOffsets.push_back(entries[level].offset);
        const std::uint64_t dataEnd = entries[level].offset + levelDataBytes[level];
        const std::uint64_t padding = entries[level].offset + entries[level].byteSize - dataEnd;
        if (padding == 0) continue;
        zeros.resize(std::max<std::size_t>(zeros.size(), static_cast<std::size_t>(padding)), '\0');
        if (!out->SeekAbsolute(dataEnd)) return Fail(temporaryPath, ActivePlatform().LastError());
        try {
            out->Write(zeros.data(), padding);
        } catch (const qkbase::QKWritingException&) {
            return Fail(temporaryPath, ActivePlatform().LastError());
        }
    }
    return true;
}

}  // namespace nebu
