// The archive layout a reader reports: reading every block's runs straight
// from the files it names gives what ReadFullBlock gives.
#include <nebuapi/nebuapi.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "format/archive_layout.h"
#include "support/archive_image.h"
#include "support/archive_writing.h"
#include "support/temp_dir.h"

namespace {

using nebu::Point;
using nebu::test::MakePoints;
using nebuapi::ArchiveLayout;
using nebuapi::NEBUReader;

// Points of a block in a level, by the layout's rule.
std::uint64_t CountIn(const ArchiveLayout& layout, std::size_t block, std::size_t level) {
    // A block fills each level below its last one completely. With 300 points it has 256 in level
    // 0, 44 in level 1, its last, and none above.
    const nebuapi::BlockLevels& reach = layout.blocks[block];
    if (level > reach.lastLevel) return 0;
    return level == reach.lastLevel ? reach.lastLevelCount : layout.levels[level].capacity;
}

std::string ReadBytes(const std::wstring& file, std::uint64_t offset, std::uint64_t size) {
    std::ifstream in(std::filesystem::path(file), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(size, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    // A short or failed read gives an empty string, so the gathered size no longer matches and the
    // caller's size check fails.
    return in ? bytes : std::string();
}

// Every block's points, gathered from its runs as the layout places them,
// match ReadFullBlock; the runs of a level fit in its byte size.
void ExpectRunsMatchBlocks(NEBUReader& reader) {
    const ArchiveLayout layout = reader.GetArchiveLayout();
    const std::vector<nebuapi::BlockInfo> blocks = reader.GetBlockInfo();
    ASSERT_EQ(layout.blocks.size(), blocks.size());
    std::vector<std::string> gathered(blocks.size());
    for (std::size_t level = 0; level < layout.levels.size(); ++level) {
        // Points of the level that belong to earlier blocks. Runs lie back to back in block order,
        // 20 bytes a point: after blocks of 100 and 300 points, the third one's run in level 0
        // starts at 20 * (100 + 256) = 7120.
        std::uint64_t before = 0;
        for (std::size_t block = 0; block < blocks.size(); ++block) {
            const std::uint64_t count = CountIn(layout, block, level);
            if (count == 0) continue;
            // Levels are visited from the lowest up, so appending puts a block's points in their
            // original order.
            gathered[block] += ReadBytes(layout.levels[level].file, layout.levels[level].offset + 20 * before, 20 * count);
            before += count;
        }
        // The level may be larger than its runs, so only an upper limit is checked.
        EXPECT_LE(20 * before, layout.levels[level].byteSize) << "level " << level;
    }
    for (std::size_t block = 0; block < blocks.size(); ++block) {
        std::vector<Point> points(blocks[block].pointCount);
        ASSERT_TRUE(reader.ReadFullBlock(static_cast<int>(block), points.data(), blocks[block].pointCount, 0));
        // Must stop the test on a mismatch, as the memcmp below takes its length from the gathered
        // bytes and would read past the end of points.
        ASSERT_EQ(gathered[block].size(), points.size() * sizeof(Point)) << "block " << block;
        EXPECT_EQ(std::memcmp(gathered[block].data(), points.data(), gathered[block].size()), 0) << "block " << block;
    }
}

TEST(ReaderLayout, SingleFileRunsLieInTheArchiveItself) {
    nebu::test::TempDir dir;
    const std::wstring path = dir.Path("scan.nebu");
    // Blocks ending in levels 0, 1, 4 and 5, and one exactly filling level 0.
    const std::vector<std::size_t> sizes = {100, 300, 5000, 256, 9000};
    std::vector<std::vector<Point>> blocks;
    for (std::size_t i = 0; i < sizes.size(); ++i) blocks.push_back(MakePoints(sizes[i], static_cast<float>(i * 1000)));
    nebu::test::WriteArchive(path, blocks);

    NEBUReader reader(path, 1);
    const ArchiveLayout layout = reader.GetArchiveLayout();
    ASSERT_EQ(layout.levels.size(), 6u);
    const std::wstring archive = std::filesystem::canonical(dir.Child("scan.nebu")).wstring();
    std::uint64_t previousEnd = 0;
    for (std::size_t level = 0; level < layout.levels.size(); ++level) {
        EXPECT_EQ(layout.levels[level].file, archive);
        EXPECT_EQ(layout.levels[level].capacity, nebu::LevelCapacity(static_cast<std::uint32_t>(level)));
        // Each level has to start at or after the end of the one before, which rules out overlap
        // but allows gaps.
        EXPECT_GE(layout.levels[level].offset, previousEnd);
        previousEnd = layout.levels[level].offset + layout.levels[level].byteSize;
    }
    EXPECT_LE(previousEnd, std::filesystem::file_size(dir.Child("scan.nebu")));
    // Levels 0 to 3 hold 256 + 512 + 1024 + 2048 = 3840 points, so 5000 leaves 1160 in level 4.
    // Another 4096 make 7936, so 9000 leaves 1064 in level 5. A block of 256 stays in level 0 and
    // does not open an empty level 1.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> reach = {{0, 100}, {1, 44}, {4, 1160}, {0, 256}, {5, 1064}};
    ASSERT_EQ(layout.blocks.size(), reach.size());
    for (std::size_t block = 0; block < reach.size(); ++block) {
        EXPECT_EQ(layout.blocks[block].lastLevel, reach[block].first) << "block " << block;
        EXPECT_EQ(layout.blocks[block].lastLevelCount, reach[block].second) << "block " << block;
    }
    ExpectRunsMatchBlocks(reader);

    // After a move the layout names the files where they are now.
    ASSERT_TRUE(nebuapi::MoveArchive(1, path, dir.Path("moved.nebu")));
    // The layout has to be asked for again, since the one fetched earlier keeps the old file
    // names. The reader stays open across the move and must go on reading from the new place.
    const ArchiveLayout moved = reader.GetArchiveLayout();
    ASSERT_FALSE(moved.levels.empty());
    EXPECT_EQ(moved.levels[0].file, std::filesystem::canonical(dir.Child("moved.nebu")).wstring());
    ExpectRunsMatchBlocks(reader);
}

TEST(ReaderLayout, HyperLevelRunsLieInTheLevelFiles) {
    nebu::test::TempDir dir;
    const std::wstring path = dir.Path("grow.nebu");
    // Block 0 ends in level 2 (1000 points), block 1 in level 0, block 2 in level 1.
    const std::vector<std::vector<Point>> blocks = {MakePoints(1000, 0), MakePoints(40, 5000), MakePoints(600, 9000)};
    {
        nebuapi::NEBUHyperLevelWriter writer(path);
        for (std::uint32_t level = 0; level < 3; ++level) {
            ASSERT_TRUE(writer.NewLevel(static_cast<int>(level)));
            for (std::size_t block = 0; block < blocks.size(); ++block) {
                // A level takes the points from from up to, but not including, to. For 600 points,
                // level 1 covers 256 to 599, which is 344 points.
                const std::size_t from = nebu::PointsBelowLevel(level);
                const std::size_t to = std::min<std::size_t>(blocks[block].size(), nebu::PointsBelowLevel(level + 1));
                // Blocks that ended in an earlier level add nothing. For 40 points, level 1 would
                // start at 256, beyond the block's end, and the iterators below would be invalid.
                if (from >= to) continue;
                std::vector<Point> blob(blocks[block].begin() + static_cast<std::ptrdiff_t>(from),
                                        blocks[block].begin() + static_cast<std::ptrdiff_t>(to));
                ASSERT_TRUE(writer.AddBlobToCurrentLevel(static_cast<int>(block), blob));
            }
            ASSERT_TRUE(writer.EndLevel());
        }
        // Closed, and the writer destroyed, before the reader opens the archive.
        ASSERT_TRUE(writer.Close());
    }

    NEBUReader reader(path, 1);
    const ArchiveLayout layout = reader.GetArchiveLayout();
    ASSERT_EQ(layout.levels.size(), 3u);
    const std::wstring archive = std::filesystem::canonical(dir.Child("grow.nebu")).wstring();
    for (std::size_t level = 0; level < layout.levels.size(); ++level) {
        // Each level has a file of its own, named after the archive with the level number
        // appended, such as grow.nebu0. Its points therefore start at offset 0 and its byte size
        // is that of the whole file.
        EXPECT_EQ(layout.levels[level].file, archive + std::to_wstring(level));
        EXPECT_EQ(layout.levels[level].offset, 0u);
        EXPECT_EQ(layout.levels[level].byteSize,
                  std::filesystem::file_size(dir.Child("grow.nebu" + std::to_string(level))));
    }
    ASSERT_EQ(layout.blocks.size(), 3u);
    EXPECT_EQ(layout.blocks[0].lastLevel, 2u);
    // 1000 points less the 768 of levels 0 and 1 leave 232.
    EXPECT_EQ(layout.blocks[0].lastLevelCount, 232u);
    EXPECT_EQ(layout.blocks[1].lastLevel, 0u);
    EXPECT_EQ(layout.blocks[1].lastLevelCount, 40u);
    EXPECT_EQ(layout.blocks[2].lastLevel, 1u);
    EXPECT_EQ(layout.blocks[2].lastLevelCount, 344u);
    ExpectRunsMatchBlocks(reader);
}

}  // namespace
