// Builds single-file (300) and hyper-level (400) archives header by header,
// with any level capacities, for reader tests that need tables no writer
// writes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/out_memory_stream.h"
#include "foundation/point_types.h"
#include "format/archive_layout.h"
#include "format/blocks_info_header.h"
#include "format/file_info_header.h"
#include "format/levels_info_header.h"
#include "format/main_file_header.h"
#include "format/scan_info_header.h"
#include "support/level_runs.h"

namespace nebu::test {

// Holds an archive's tables and points in editable form and turns them into file contents on
// request. CurrentArchiveOf fills one from blocks already cut into level runs; a test may then
// change the tables before calling Files(). That call gives the levels their offsets, writes the
// headers and adds the level data, either to the archive's own bytes or as separate strings. The
// tables decide the layout, and the points are fitted to it.
struct CurrentArchive {
    std::uint32_t version = 300;
    // Edited freely before Files(); each level's offset is set there.
    LevelsInfoHeader levelsInfo;
    BlocksInfoHeader blocksInfo;
    // Goes into the scan header as it stands; Files() does not recount it from the blocks.
    std::uint64_t pointCount = 0;
    // Indexed by level. A level with no entry here, or an empty one, is written as zeros.
    std::vector<std::vector<Point>> levelData;

    // The archive file's bytes first, then (version 400) each level file's.
    std::vector<std::string> Files() {
        MainFileHeader main;
        FileInfoHeader fileInfo;
        ScanInfoHeader scanInfo;
        scanInfo.pointCount = pointCount;
        scanInfo.boundingBox = qkbase::tBoundingBox<double>(0, 0, 0, 1, 1, 1);
        const std::uint32_t headerBytes = main.HeaderSize() + fileInfo.HeaderSize() + scanInfo.HeaderSize() +
                                          levelsInfo.HeaderSize() + blocksInfo.HeaderSize();
        // Levels follow the header area without gaps: sizes 4096 and 8192 put level 1 at 4096 past
        // level 0. Hyper-level archives get the same running offsets, though their levels go to
        // separate files.
        std::uint64_t offset = HeaderAreaSize(headerBytes);
        for (LevelsInfoEntry& entry : levelsInfo.levels) {
            entry.offset = offset;
            offset += entry.byteSize;
        }

        qkbase::OutMemoryStream area;
        // Holds the main header's place while the other offsets are still unknown. Each is taken
        // with Tell just before its header is written, and the second Write at position 0 puts
        // them in.
        main.Write(&area, version, true);
        main.fileInfoOffset = area.Tell();
        fileInfo.Write(&area);
        main.scanInfoOffset = area.Tell();
        scanInfo.Write(&area);
        main.levelsInfoOffset = area.Tell();
        levelsInfo.Write(&area);
        main.blocksInfoOffset = area.Tell();
        blocksInfo.Write(&area);
        area.SeekAbsolute(0);
        main.Write(&area, version, true);

        std::vector<std::string> files(1, std::string(area.GetBuffer(), area.BufferSize()));
        // Pads up to level 0's offset, so that level data appended below lands where the table
        // says.
        files[0].resize(HeaderAreaSize(headerBytes), '\0');
        for (std::size_t level = 0; level < levelsInfo.levels.size(); ++level) {
            // The table's byteSize rules: points beyond it are cut off, and any space left after
            // them stays zero.
            std::string data(levelsInfo.levels[level].byteSize, '\0');
            if (level < levelData.size() && !levelData[level].empty()) {
                std::memcpy(data.data(), levelData[level].data(),
                            std::min<std::size_t>(data.size(), levelData[level].size() * sizeof(Point)));
            }
            if (version == kHyperLevelVersion) {
                files.push_back(data);
            } else {
                files[0] += data;
            }
        }
        return files;
    }
};

// An archive of blocks cut over levels of the given capacities, each level
// padded as the writers pad it.
inline CurrentArchive CurrentArchiveOf(const LevelRuns& runs, const std::vector<std::uint32_t>& capacities,
                                       std::uint32_t version) {
    CurrentArchive archive;
    archive.version = version;
    archive.levelData = runs.levels;
    archive.levelsInfo.levelCount = static_cast<std::uint32_t>(runs.levels.size());
    for (std::size_t level = 0; level < runs.levels.size(); ++level) {
        // Needs a capacity for each level in runs. With capacities 3 and 4, blocks of 5 and 2
        // points give level 0 five points and level 1 two, and both sizes are padded here. The
        // offset stays 0 until Files() sets it.
        archive.levelsInfo.levels.push_back(
            LevelsInfoEntry{0, PaddedLevelBytes(runs.levels[level].size() * sizeof(Point)), capacities[level], {}});
    }
    archive.blocksInfo.blockCount = static_cast<std::uint32_t>(runs.blocks.size());
    for (const LevelRuns::Block& block : runs.blocks) {
        archive.blocksInfo.blocks.push_back(BlocksInfoEntry{block.pointCount, block.lastLevel, block.lastLevelCount, 0,
                                                            qkbase::tBoundingBox<double>(0, 0, 0, 1, 1, 1)});
        archive.pointCount += block.pointCount;
    }
    return archive;
}

}  // namespace nebu::test
