// Builds files of the older "DPQ" archive format byte by byte, field by
// field, for the reader's tests and fuzz seeds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/byte_codec.h"
#include "foundation/point_types.h"
#include "format/archive_layout.h"
#include "support/level_runs.h"

namespace nebu::test {

struct LegacyArchive {
    struct Level {
        std::uint64_t offsetStep;
        std::uint32_t capacity;
        std::uint64_t byteSize;
    };
    struct Block {
        std::uint32_t pointCount;
        std::uint32_t lastLevel;
        std::uint32_t lastLevelCount;
        double box[6];
    };

    std::uint8_t fourthByte = 0;
    std::uint32_t version = 2;
    std::uint64_t pointSize = 20;
    std::uint64_t pointCount = 0;
    double box[6] = {0, 0, 0, 1, 1, 1};
    std::vector<Level> levels;
    std::vector<Block> blocks;
    // Stored as given; by default the number of blocks.
    std::uint64_t blockCountField = ~std::uint64_t{0};
    std::uint64_t tableMarker = 0xFFFFFFFFFFFFFFFF;
    bool trailerMarker = false;
    std::uint8_t trailer[16] = {};
    // Point data placed at absolute file offsets, and the file's length
    // (at least what the tables and data take).
    std::vector<std::pair<std::uint64_t, std::vector<Point>>> data;
    std::uint64_t fileLength = 0;

    std::string Bytes() const {
        std::string out("DPQ", 3);
        out.push_back(static_cast<char>(fourthByte));
        U32(out, version);
        U64(out, pointSize);
        U64(out, pointCount);
        for (double value : box) U64(out, DoubleBits(value));
        U64(out, levels.size());
        U64(out, blockCountField == ~std::uint64_t{0} ? blocks.size() : blockCountField);
        for (const Level& level : levels) U64(out, level.offsetStep);
        for (const Level& level : levels) U32(out, level.capacity);
        for (const Level& level : levels) U64(out, level.byteSize);
        U64(out, tableMarker);
        for (const Block& block : blocks) {
            U32(out, block.pointCount);
            U32(out, block.lastLevel);
            U32(out, block.lastLevelCount);
            for (double value : block.box) U64(out, DoubleBits(value));
        }
        if (trailerMarker) {
            U64(out, 0xFFFFFFFFFFFFFFFE);
            out.append(reinterpret_cast<const char*>(trailer), sizeof trailer);
        }
        for (const auto& [offset, points] : data) {
            if (out.size() < offset + points.size() * sizeof(Point)) out.resize(offset + points.size() * sizeof(Point), '\0');
            if (!points.empty()) std::memcpy(&out[offset], points.data(), points.size() * sizeof(Point));
        }
        if (out.size() < fileLength) out.resize(fileLength, '\0');
        return out;
    }

    // Where the tables end: the first offset free for level data.
    std::uint64_t TablesEnd() const { return 96 + 20 * levels.size() + 60 * blocks.size() + (trailerMarker ? 24 : 0); }

private:
    static void U32(std::string& out, std::uint32_t value) {
        std::uint8_t bytes[4];
        StoreU32(bytes, value);
        out.append(reinterpret_cast<const char*>(bytes), 4);
    }
    static void U64(std::string& out, std::uint64_t value) {
        std::uint8_t bytes[8];
        StoreU64(bytes, value);
        out.append(reinterpret_cast<const char*>(bytes), 8);
    }
};

// The capacities the writers give levels, as many as `blocks` reach.
inline std::vector<std::uint32_t> ScheduleCapacities(const std::vector<std::vector<Point>>& blocks) {
    std::uint32_t levelCount = 1;
    for (const auto& block : blocks) levelCount = std::max(levelCount, SplitBlock(block.size()).lastLevel + 1);
    std::vector<std::uint32_t> capacities;
    for (std::uint32_t level = 0; level < levelCount; ++level) capacities.push_back(LevelCapacity(level));
    return capacities;
}

// A legacy archive of blocks cut over levels of the given capacities, each
// level padded to 4096-byte multiples.
inline LegacyArchive LegacyArchiveOf(const LevelRuns& runs, const std::vector<std::uint32_t>& capacities) {
    LegacyArchive archive;
    for (const LevelRuns::Block& block : runs.blocks) {
        archive.blocks.push_back(LegacyArchive::Block{block.pointCount, block.lastLevel, block.lastLevelCount, {0, 0, 0, 1, 1, 1}});
        archive.pointCount += block.pointCount;
    }
    const auto levelCount = static_cast<std::uint32_t>(runs.levels.size());
    archive.levels.resize(levelCount);
    std::uint64_t offset = (archive.TablesEnd() + 4095) / 4096 * 4096;
    std::uint64_t previousSize = 0;
    for (std::uint32_t level = 0; level < levelCount; ++level) {
        const std::uint64_t byteSize = PaddedLevelBytes(runs.levels[level].size() * sizeof(Point));
        archive.levels[level] = LegacyArchive::Level{level == 0 ? offset : previousSize, capacities[level], byteSize};
        archive.data.emplace_back(offset, runs.levels[level]);
        offset += byteSize;
        previousSize = byteSize;
    }
    archive.fileLength = offset;  // the last level's padding included
    return archive;
}

// A legacy archive of the given blocks, cut over levels as a single-file
// archive cuts them.
inline LegacyArchive LegacyArchiveOf(const std::vector<std::vector<Point>>& blocks) {
    const std::vector<std::uint32_t> capacities = ScheduleCapacities(blocks);
    return LegacyArchiveOf(CutOverLevels(blocks, capacities), capacities);
}

}  // namespace nebu::test
