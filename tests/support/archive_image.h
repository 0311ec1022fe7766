// Reads an archive as written on disk back into its headers and each block's
// points, following the layout rules, for tests that check what the writers
// produced.
#pragma once

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/point_types.h"
#include "format/archive_layout.h"
#include "format/blocks_info_header.h"
#include "format/file_info_header.h"
#include "format/levels_info_header.h"
#include "format/main_file_header.h"
#include "format/scan_info_header.h"
#include "support/memory_in_stream.h"

namespace nebu::test {

// Loads an archive whole into memory and follows the main header's offsets to the four headers
// behind it. ReadArchiveImage fills an ArchiveImage, whose BlockPoints then uses the level and
// block tables to pick one block's points out of the data LevelData returns. Those tables mean
// something only when headersRead is true, so tests check it first. MakePoints and SameBytes
// supply the points to write and compare them with those read back.
inline std::string FileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ArchiveImage {
    std::filesystem::path path;
    std::string bytes;
    MainFileHeader main;
    FileInfoHeader fileInfo;
    ScanInfoHeader scanInfo;
    LevelsInfoHeader levelsInfo;
    BlocksInfoHeader blocksInfo;
    // True only once the main header and the four it points to have all been read; otherwise some
    // of them still hold their defaults.
    bool headersRead = false;

    bool HyperLevel() const { return main.GetReadVersion() == kHyperLevelVersion; }

    // The bytes of a level's data, padding included.
    std::string LevelData(std::uint32_t level) const {
        const LevelsInfoEntry& entry = levelsInfo.levels.at(level);
        if (HyperLevel()) {
            std::filesystem::path levelFile = path;
            // The level number is joined straight onto the archive's file name, without a
            // separator: level 2 of "a.x" is read from "a.x2".
            levelFile += std::to_string(level);
            return FileBytes(levelFile);
        }
        return bytes.substr(entry.offset, entry.byteSize);
    }

    // The points of a block, level by level, as the layout places them.
    std::vector<Point> BlockPoints(std::uint32_t block) const {
        std::vector<Point> points;
        const BlocksInfoEntry& entry = blocksInfo.blocks.at(block);
        const LevelSplit split{entry.lastLevel, entry.lastLevelCount};
        for (std::uint32_t level = 0; level <= entry.lastLevel; ++level) {
            // Within a level the blocks' runs lie one after another, so a run starts after the
            // points that lower-numbered blocks have there. If blocks 0 and 1 have 100 and 40
            // points in this level, block 2 starts at point 140.
            std::uint64_t before = 0;
            for (std::uint32_t b = 0; b < block; ++b) {
                const BlocksInfoEntry& other = blocksInfo.blocks[b];
                before += PointsInLevel(LevelSplit{other.lastLevel, other.lastLevelCount}, level);
            }
            const std::string data = LevelData(level);
            const std::uint32_t count = PointsInLevel(split, level);
            for (std::uint32_t i = 0; i < count; ++i) {
                Point point;
                std::memcpy(&point, data.data() + (before + i) * kPointSize, kPointSize);
                points.push_back(point);
            }
        }
        return points;
    }
};

inline ArchiveImage ReadArchiveImage(const std::filesystem::path& path) {
    ArchiveImage image;
    image.path = path;
    image.bytes = FileBytes(path);
    MemoryInStream in(image.bytes);
    if (image.main.Read(&in) == 0) return image;
    auto readAt = [&](qkbase::IOHeader& header, std::uint64_t offset) {
        return in.SeekAbsolute(offset) && header.Read(&in) != 0;
    };
    // The chain stops at the first header that fails, and later ones are not read.
    image.headersRead = readAt(image.fileInfo, image.main.fileInfoOffset) &&
                        readAt(image.scanInfo, image.main.scanInfoOffset) &&
                        readAt(image.levelsInfo, image.main.levelsInfoOffset) &&
                        readAt(image.blocksInfo, image.main.blocksInfoOffset);
    return image;
}

// Points with distinct coordinates and attribute bytes, so any misplaced or
// altered byte shows.
inline std::vector<Point> MakePoints(std::size_t count, float shift = 0) {
    std::vector<Point> points(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto f = static_cast<float>(i);
        points[i].x = shift + f;
        points[i].y = shift - 2 * f;
        points[i].z = shift + 0.5f * f;
        std::uint8_t attribute[8];
        // The cast keeps the low eight bits. Point 0 gets 1, 8, 15 and so on up to 50, and point 1
        // starts at 32; the pattern repeats after 256 points, where the coordinates still differ.
        for (int k = 0; k < 8; ++k) attribute[k] = static_cast<std::uint8_t>(i * 31 + k * 7 + 1);
        std::memcpy(&points[i].attribute, attribute, 8);
    }
    return points;
}

inline bool SameBytes(const std::vector<Point>& a, const std::vector<Point>& b) {
    // Compares bits, not float values, so 0.0 and -0.0 count as different. Two empty vectors are
    // equal without calling memcmp on pointers that may be null.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * kPointSize) == 0);
}

}  // namespace nebu::test
