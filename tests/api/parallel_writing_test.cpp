// Blocks whose level runs are written side by side, on however many threads,
// give the archive a single thread gives, and fail as a single thread fails.
#include <nebuapi/nebuapi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "foundation/compute_pool.h"
#include "support/archive_image.h"
#include "support/collapsing_folder.h"
#include "support/recording_platform.h"
#include "support/temp_dir.h"
#include "support/chosen_threads.h"

namespace {

using nebu::test::ChosenThreads;

using nebu::Point;
using nebu::test::MakePoints;

// What an archive stores, less its creation date and time: the level data
// and the tables that place it.
struct StoredContent {
    std::string levelData;
    std::vector<std::string> blocks;
    std::vector<std::string> levels;
    std::uint64_t points = 0;

    bool operator==(const StoredContent& other) const {
        return levelData == other.levelData && blocks == other.blocks && levels == other.levels && points == other.points;
    }
};

StoredContent ContentOf(const std::filesystem::path& path) {
    const nebu::test::ArchiveImage image = nebu::test::ReadArchiveImage(path);
    EXPECT_TRUE(image.headersRead);
    StoredContent content;
    if (!image.levelsInfo.levels.empty()) content.levelData = image.bytes.substr(image.levelsInfo.levels[0].offset);
    for (const auto& block : image.blocksInfo.blocks) {
        content.blocks.push_back(std::to_string(block.pointCount) + " " + std::to_string(block.lastLevel) + " " +
                                 std::to_string(block.lastLevelCount) + " " + std::to_string(block.box.minX) + " " +
                                 std::to_string(block.box.maxZ));
    }
    for (const auto& level : image.levelsInfo.levels) {
        content.levels.push_back(std::to_string(level.offset) + " " + std::to_string(level.byteSize) + " " +
                                 std::to_string(level.capacity));
    }
    content.points = image.scanInfo.pointCount;
    return content;
}

// Blocks across the size at which runs go out side by side, shuffled
// reproducibly or in a caller's order.
StoredContent WriteLegacyArchive(const nebu::test::TempDir& dir, const std::string& name) {
    nebuapi::NEBULegacyWriter writer(dir.Path(name));
    const std::uint32_t sizes[] = {300, 16383, 16384, 20000, 65536, 70001};
    float shift = 0;
    for (const std::uint32_t size : sizes) {
        const std::vector<Point> points = MakePoints(size, shift += 1000.0f);
        EXPECT_TRUE(writer.AddSpatialBlock(points, true)) << size;
        std::vector<unsigned int> reversed(size);
        std::iota(reversed.rbegin(), reversed.rend(), 0u);
        EXPECT_TRUE(writer.AddSpatialBlock(points, reversed)) << size;
    }
    EXPECT_TRUE(writer.Close());
    return ContentOf(dir.Child(name));
}

TEST(ParallelWriting, SeededArchivesAreTheSameWhateverTheThreads) {
    nebu::test::TempDir dir;
    StoredContent single;
    {
        ChosenThreads chosen(1);
        single = WriteLegacyArchive(dir, "one.nebu");
    }
    ASSERT_FALSE(single.levelData.empty());
    for (const unsigned threads : {3u, 8u}) {
        ChosenThreads chosen(threads);
        EXPECT_TRUE(WriteLegacyArchive(dir, "many" + std::to_string(threads) + ".nebu") == single) << threads;
    }
}

// The disk fills while the runs of a large block are out on several threads:
// the call fails, the writer stays failed, and nothing is published.
TEST(ParallelWriting, AFullDiskDuringABlockWrittenSideBySideFailsTheWriter) {
    ChosenThreads chosen(8);
    nebu::test::TempDir dir;
    const std::wstring path = dir.Path("scan.nebu");
    {
        nebuapi::NEBUBlockWriter writer(path);
        ASSERT_TRUE(writer.AddSpatialBlock(MakePoints(65536)));
        {
            nebu::test::RecordingPlatform disk;
            disk.FailWritesAfter(400000);
            // Where the levels go into the temporary file, written behind the
            // caller, the failure may be told by a later call or by Close.
            const bool refused = !writer.AddSpatialBlock(MakePoints(65536, 500.0f));
            EXPECT_TRUE(refused || nebu::test::FolderCollapsesRanges(dir.Root()));
            const bool laterRefused = !writer.AddSpatialBlock(MakePoints(65536, 900.0f));
            EXPECT_TRUE(laterRefused || !refused);
            EXPECT_FALSE(writer.Close());
        }
        EXPECT_NE(writer.LastError().find(L"cannot write"), std::wstring::npos);
        EXPECT_FALSE(writer.AddSpatialBlock(MakePoints(65536, 900.0f)));
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.Root()));
}

}  // namespace
