// Small archives of several blocks for the site tests (serve, web), written
// with the library's writers, and the way a viewer finds a block's runs in
// them through archive.json.
#pragma once

#include <nebuapi/nebuapi.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace nebutool::test {

using Point = qkbase::tXYZPoint<float, qkbase::HNormalRGB>;

// Points of a block below `level`: levels hold 256, 512, 1024, 2048, then 4096.
inline std::size_t PointsBelow(std::uint32_t level) {
    return level <= 4 ? (std::size_t{256} << level) - 256 : 3840 + std::size_t{4096} * (level - 4);
}

inline std::vector<Point> Block(std::size_t count, float shift) {
    std::vector<Point> points(count);
    for (std::size_t i = 0; i < count; ++i) {
        points[i].x = shift + static_cast<float>(i);
        points[i].y = shift - static_cast<float>(i % 89);
        points[i].z = static_cast<float>(i % 7);
        points[i].attribute = qkbase::HNormalRGB::FromColour(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 9);
    }
    return points;
}

// Blocks ending in levels 0, 1, 2 and 4.
inline std::vector<std::vector<Point>> SiteBlocks() {
    return {Block(100, 0), Block(700, 1000), Block(1500, 2000), Block(5000, 9000)};
}

inline void WriteSingleFile(const std::wstring& path) {
    nebuapi::NEBULegacyWriter writer(path);
    for (const auto& block : SiteBlocks()) ASSERT_TRUE(writer.AddSpatialBlock(block, false));
    ASSERT_TRUE(writer.SetDescription(L"{\"name\":\"single\"}"));
    ASSERT_TRUE(writer.Close());
}

// A hyper-level archive: the header file and one level file per level.
inline void WriteHyperLevel(const std::wstring& path) {
    const auto blocks = SiteBlocks();
    nebuapi::NEBUHyperLevelWriter writer(path);
    for (std::uint32_t level = 0; level < 5; ++level) {
        ASSERT_TRUE(writer.NewLevel(static_cast<int>(level)));
        for (std::size_t block = 0; block < blocks.size(); ++block) {
            const std::size_t from = PointsBelow(level);
            const std::size_t to = std::min(blocks[block].size(), PointsBelow(level + 1));
            if (from >= to) continue;
            std::vector<Point> blob(blocks[block].begin() + static_cast<std::ptrdiff_t>(from),
                                    blocks[block].begin() + static_cast<std::ptrdiff_t>(to));
            ASSERT_TRUE(writer.AddBlobToCurrentLevel(static_cast<int>(block), blob));
        }
        ASSERT_TRUE(writer.EndLevel());
    }
    ASSERT_TRUE(writer.Close());
}

// One stretch of a file: its name, first byte and length.
struct FileRun {
    std::string file;
    std::uint64_t offset;
    std::uint64_t bytes;
};

// Where each block's runs lie, level by level, by archive.json's rule.
inline std::vector<std::vector<FileRun>> BlockRuns(const nlohmann::json& archive) {
    const auto& levels = archive.at("levels");
    const auto& blocks = archive.at("blocks");
    std::vector<std::vector<FileRun>> runs(blocks.size());
    for (std::size_t level = 0; level < levels.size(); ++level) {
        std::uint64_t before = 0;
        for (std::size_t block = 0; block < blocks.size(); ++block) {
            const std::uint64_t last = blocks[block].at("lastLevel");
            const std::uint64_t count = level < last ? levels[level].at("capacity").get<std::uint64_t>()
                                        : level == last ? blocks[block].at("lastLevelCount").get<std::uint64_t>()
                                                        : 0;
            if (count == 0) continue;
            const std::uint64_t offset = levels[level].at("offset").get<std::uint64_t>() + 20 * before;
            runs[block].push_back({levels[level].at("file").get<std::string>(), offset, 20 * count});
            before += count;
        }
    }
    return runs;
}

// A block's points as ReadFullBlock gives them, as bytes.
inline std::string FullBlock(nebuapi::NEBUReader& reader, int block, std::uint32_t count) {
    std::vector<Point> points(count);
    EXPECT_TRUE(reader.ReadFullBlock(block, points.data(), count, 0));
    return std::string(reinterpret_cast<const char*>(points.data()), points.size() * sizeof(Point));
}

}  // namespace nebutool::test
