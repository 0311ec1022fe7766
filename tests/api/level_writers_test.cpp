// Level writers: levels built by the host, assembled into a single-file
// archive at Close, or committed one after another into a growing archive
// that readers of the process see grow.
#include <nebuapi/nebuapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "format/archive_layout.h"
#include "support/archive_image.h"
#include "support/archive_writing.h"
#include "support/reader_probes.h"
#include "support/recording_platform.h"
#include "support/temp_dir.h"

namespace {

using nebu::Point;
using nebu::test::MakePoints;
using nebu::test::SameBytes;
using nebuapi::NEBUHyperLevelWriter;
using nebuapi::NEBULevelWriter;
using nebuapi::NEBUReader;

using Blocks = std::vector<std::vector<Point>>;

// The points of `block` that level `level` holds, as the layout cuts them.
std::vector<Point> LevelPart(const std::vector<Point>& block, std::uint32_t level) {
    const nebu::LevelSplit split = nebu::SplitBlock(block.size());
    const std::uint32_t count = nebu::PointsInLevel(split, level);
    const auto first = static_cast<std::ptrdiff_t>(nebu::PointsBelowLevel(level));
    if (count == 0) return {};
    return std::vector<Point>(block.begin() + first, block.begin() + first + count);
}

std::uint32_t LevelsOf(const Blocks& blocks) {
    std::uint32_t levels = 0;
    for (const auto& block : blocks) levels = std::max(levels, nebu::SplitBlock(block.size()).lastLevel + 1);
    return levels;
}

// Opens `level` and hands over every block's part of it, with its box.
void WriteLevel(const NEBULevelWriter& writer, const Blocks& blocks, std::uint32_t level) {
    ASSERT_TRUE(writer.NewLevel(static_cast<int>(level)));
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        std::vector<Point> part = LevelPart(blocks[b], level);
        if (part.empty()) continue;
        ASSERT_TRUE(writer.AddBlobToCurrentLevel(static_cast<int>(b), part));
        ASSERT_TRUE(writer.WriteBlockBoundingBox(static_cast<int>(b), qkbase::tBoundingBox<double>(0, 0, 0, 1, 1, b)));
    }
}

// The points of each block that levels 0 to `levels` - 1 hold, as a reader
// copies them.
Blocks ReadLevels(NEBUReader& reader, std::size_t blockCount) {
    Blocks read(blockCount);
    for (const nebuapi::BlockInfo& block : reader.GetBlockInfo()) {
        read[block.blockIndex].resize(block.pointCount);
        EXPECT_TRUE(reader.ReadFullBlock(block.blockIndex, read[block.blockIndex].data(), block.pointCount, 0));
    }
    return read;
}

// What a reader should find once `levels` levels are committed.
Blocks Committed(const Blocks& blocks, std::uint32_t levels) {
    Blocks expected(blocks.size());
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        for (std::uint32_t level = 0; level < levels; ++level) {
            const std::vector<Point> part = LevelPart(blocks[b], level);
            expected[b].insert(expected[b].end(), part.begin(), part.end());
        }
    }
    return expected;
}

class LevelWriters : public ::testing::Test {
protected:
    std::wstring Archive() const { return dir.Path("scan.nebu"); }

    nebu::test::TempDir dir;
    // Blocks ending in levels 1, 2 and 3.
    const Blocks blocks = {MakePoints(300), MakePoints(1000, 5000.0f), MakePoints(2000, 9000.0f)};
};

TEST_F(LevelWriters, ALevelWriterAssemblesASingleFileArchive) {
    for (const bool closeByHand : {true, false}) {
        {
            // The first round's archive stays as it is until the second one's Close.
            const std::string before = nebu::test::FileBytes(dir.Child("scan.nebu"));
            NEBULevelWriter writer(Archive());
            for (std::uint32_t level = 0; level < LevelsOf(blocks); ++level) {
                WriteLevel(writer, blocks, level);
                EXPECT_TRUE(writer.EndLevel());
                EXPECT_EQ(nebu::test::FileBytes(dir.Child("scan.nebu")), before) << "nothing before Close";
            }
            if (closeByHand) {
                EXPECT_TRUE(writer.Close());
            }
        }
        NEBUReader reader(Archive(), 1);
        EXPECT_EQ(reader.GetFileVersion(), 300);
        const Blocks read = ReadLevels(reader, blocks.size());
        for (std::size_t b = 0; b < blocks.size(); ++b) EXPECT_TRUE(SameBytes(read[b], blocks[b])) << b;
        EXPECT_FALSE(std::filesystem::exists(dir.Child("scan.nebu.writing.0.level")));
    }
}

TEST_F(LevelWriters, CallsOutOfOrderAreRefused) {
    NEBULevelWriter writer(Archive());
    std::vector<Point> points = MakePoints(10);
    std::vector<Point> none;
    EXPECT_FALSE(writer.AddBlobToCurrentLevel(0, points)) << "before any NewLevel";
    EXPECT_TRUE(writer.AddBlobToCurrentLevel(0, none)) << "an empty blob changes nothing";
    EXPECT_FALSE(writer.NewLevel(1));
    ASSERT_TRUE(writer.NewLevel(0));
    EXPECT_FALSE(writer.NewLevel(0));
    EXPECT_FALSE(writer.NewLevel(2));
    ASSERT_TRUE(writer.AddBlobToCurrentLevel(1, points));
    EXPECT_TRUE(writer.WriteBlockBoundingBox(1, {}));
    EXPECT_FALSE(writer.WriteBlockBoundingBox(2, {})) << "beyond every blob";
    EXPECT_TRUE(writer.NewLevel(1));
}

TEST_F(LevelWriters, EveryCommitIsReadableByANewReaderExactly) {
    NEBUHyperLevelWriter writer(Archive());
    // Before the first commit the archive is an empty file.
    EXPECT_EQ(std::filesystem::file_size(dir.Child("scan.nebu")), 0u);
    EXPECT_EQ(nebu::test::OpenError(Archive()), "Cannot open file");
    const NEBULevelWriter& asLevelWriter = writer;
    for (std::uint32_t level = 0; level < LevelsOf(blocks); ++level) {
        WriteLevel(writer, blocks, level);
        // Through the base class, EndLevel commits.
        ASSERT_TRUE(asLevelWriter.EndLevel()) << level;
        NEBUReader reader(Archive(), 1);
        EXPECT_TRUE(reader.IsHyperLevels());
        EXPECT_EQ(reader.GetFileNumberOfLevels(), level);
        const Blocks read = ReadLevels(reader, blocks.size());
        const Blocks expected = Committed(blocks, level + 1);
        for (std::size_t b = 0; b < blocks.size(); ++b) EXPECT_TRUE(SameBytes(read[b], expected[b])) << level << " " << b;
    }
    // A second commit of the same levels keeps one entry per level and block.
    ASSERT_TRUE(writer.EndLevel());
    const nebu::test::ArchiveImage image = nebu::test::ReadArchiveImage(dir.Child("scan.nebu"));
    EXPECT_EQ(image.levelsInfo.levels.size(), LevelsOf(blocks));
    EXPECT_EQ(image.blocksInfo.blocks.size(), blocks.size());
    EXPECT_TRUE(writer.Close());
    EXPECT_FALSE(writer.EndLevel());
    // Closing leaves the last commit and the level files; no temporary file.
    EXPECT_FALSE(std::filesystem::exists(dir.Child("scan.nebu.writing")));
    NEBUReader reader(Archive(), 1);
    const Blocks read = ReadLevels(reader, blocks.size());
    for (std::size_t b = 0; b < blocks.size(); ++b) EXPECT_TRUE(SameBytes(read[b], blocks[b])) << b;
}

TEST_F(LevelWriters, ReadersOfTheProcessSeeEachCommit) {
    NEBUHyperLevelWriter writer(Archive());
    WriteLevel(writer, blocks, 0);
    ASSERT_TRUE(writer.EndLevel());

    // Under two keys, and through other spellings of the path.
    const std::wstring folder = dir.Root().wstring();
    std::vector<std::unique_ptr<NEBUReader>> readers;
    readers.push_back(std::make_unique<NEBUReader>(Archive(), 1));
    readers.push_back(std::make_unique<NEBUReader>(Archive(), 2));
    readers.push_back(std::make_unique<NEBUReader>(folder + L"/./scan.nebu", 3));
    readers.push_back(std::make_unique<NEBUReader>(folder + L"//scan.nebu", 4));
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.Root());
    readers.push_back(std::make_unique<NEBUReader>(L"scan.nebu", 5));
    std::filesystem::current_path(cwd);
    for (auto& reader : readers) EXPECT_EQ(reader->GetFileNumberOfLevels(), 0u);

    for (std::uint32_t level = 1; level < LevelsOf(blocks); ++level) {
        WriteLevel(writer, blocks, level);
        ASSERT_TRUE(writer.EndLevel());
        for (std::size_t r = 0; r < readers.size(); ++r) {
            EXPECT_EQ(readers[r]->GetFileNumberOfLevels(), level) << "reader " << r;
            const Blocks read = ReadLevels(*readers[r], blocks.size());
            const Blocks expected = Committed(blocks, level + 1);
            for (std::size_t b = 0; b < blocks.size(); ++b) {
                EXPECT_TRUE(SameBytes(read[b], expected[b])) << "reader " << r << " level " << level << " block " << b;
            }
        }
    }
}

TEST_F(LevelWriters, ACommitWithoutReadersTouchesNoRegistryEntry) {
    nebu::test::WriteArchive(dir.Path("other.nebu"), {MakePoints(300)});
    NEBUReader other(dir.Path("other.nebu"), 1);
    NEBUHyperLevelWriter writer(Archive());
    WriteLevel(writer, blocks, 0);
    ASSERT_TRUE(writer.EndLevel());
    EXPECT_EQ(nebu::test::RegisteredArchives(), 1u);
    EXPECT_EQ(other.GetBlockCount(), 1u);
    EXPECT_EQ(other.GetPointCount(), 300u);
}

TEST_F(LevelWriters, ACommitPadsLevelFilesAndRefusesBlobsForClosedLevels) {
    NEBUHyperLevelWriter writer(Archive());
    ASSERT_TRUE(writer.NewLevel(0));
    std::vector<Point> none;
    ASSERT_TRUE(writer.AddBlobToCurrentLevel(0, none));
    ASSERT_TRUE(writer.EndLevel());
    // A level without points is a level file of 4096 zero bytes.
    EXPECT_EQ(nebu::test::FileBytes(dir.Child("scan.nebu0")), std::string(4096, '\0'));

    // The level is committed: a late blob is refused and changes nothing.
    std::vector<Point> late = MakePoints(100);
    EXPECT_FALSE(writer.AddBlobToCurrentLevel(0, late));
    ASSERT_TRUE(writer.EndLevel());
    NEBUReader reader(Archive(), 1);
    EXPECT_EQ(reader.GetPointCount(), 0u);
    const std::vector<nebuapi::BlockInfo> info = reader.GetBlockInfo();
    ASSERT_EQ(info.size(), 0u);
}

TEST_F(LevelWriters, DiscardingAHyperLevelWriterLeavesItsLastCommit) {
    {
        NEBUHyperLevelWriter writer(Archive());
        WriteLevel(writer, blocks, 0);
        ASSERT_TRUE(writer.EndLevel());
        WriteLevel(writer, blocks, 1);
        writer.Discard();
        EXPECT_FALSE(writer.EndLevel());
    }
    NEBUReader reader(Archive(), 1);
    const Blocks read = ReadLevels(reader, blocks.size());
    const Blocks expected = Committed(blocks, 1);
    for (std::size_t b = 0; b < blocks.size(); ++b) EXPECT_TRUE(SameBytes(read[b], expected[b])) << b;
}

TEST_F(LevelWriters, AHyperLevelWriterDestroyedWithoutEndLevelLeavesAnEmptyArchive) {
    {
        NEBUHyperLevelWriter writer(Archive());
        WriteLevel(writer, blocks, 0);
    }
    EXPECT_EQ(std::filesystem::file_size(dir.Child("scan.nebu")), 0u);
    EXPECT_EQ(nebu::test::OpenError(Archive()), "Cannot open file");
    EXPECT_FALSE(std::filesystem::exists(dir.Child("scan.nebu.writing")));
}

TEST_F(LevelWriters, ACommitInsideAReaderCallbackIsRefused) {
    nebu::test::WriteArchive(dir.Path("other.nebu"), {MakePoints(300)});
    NEBUReader other(dir.Path("other.nebu"), 1);
    NEBUHyperLevelWriter writer(Archive());
    WriteLevel(writer, blocks, 0);
    bool committed = true;
    ASSERT_TRUE(other.RequestPoints({nebuapi::BlockRequest{0, 300, 0}}, [](int, std::int64_t, std::int64_t, Point*) {},
                                    {}, [&](unsigned) { committed = writer.EndLevel(); }));
    EXPECT_FALSE(committed);
    EXPECT_EQ(std::filesystem::file_size(dir.Child("scan.nebu")), 0u);
}

TEST_F(LevelWriters, ReadersOnOtherThreadsReadWhileTheArchiveGrows) {
    // More levels, so that the readers meet many commits.
    const Blocks deep = {MakePoints(30000), MakePoints(12000, 70000.0f)};
    NEBUHyperLevelWriter writer(Archive());
    WriteLevel(writer, deep, 0);
    ASSERT_TRUE(writer.EndLevel());
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    // Opened before the commits start: on Windows a commit may find readers
    // holding the header file and move it aside first, and an open in that
    // moment finds no file. Two readers share a key and its parse; one has
    // its own.
    std::vector<std::unique_ptr<NEBUReader>> readers;
    for (int t = 0; t < 3; ++t) readers.push_back(std::make_unique<NEBUReader>(Archive(), t == 2 ? 7 : 1));
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            NEBUReader& reader = *readers[static_cast<std::size_t>(t)];
            while (!done.load()) {
                // Whatever commit a query meets, a block's first points are
                // those written.
                for (const nebuapi::BlockInfo& block : reader.GetBlockInfo()) {
                    std::vector<Point> read(block.pointCount);
                    if (!reader.ReadFullBlock(block.blockIndex, read.data(), block.pointCount, 0) ||
                        !SameBytes(read, std::vector<Point>(deep[block.blockIndex].begin(),
                                                            deep[block.blockIndex].begin() + block.pointCount))) {
                        ++failures;
                    }
                }
            }
        });
    }
    for (std::uint32_t level = 1; level < LevelsOf(deep); ++level) {
        WriteLevel(writer, deep, level);
        ASSERT_TRUE(writer.EndLevel());
    }
    done = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(LevelWriters, ACommitThatFailsAfterItsHeaderFileIsInPlaceStaysAndIsTold) {
    const std::pair<std::string, std::function<void(nebu::test::RecordingPlatform&)>> faults[] = {
        {"folder flush", [](nebu::test::RecordingPlatform& disk) { disk.SetFolderFlushesFail(true); }},
        {"next temporary file", [](nebu::test::RecordingPlatform& disk) { disk.SetCreatesFail(nebu::Platform::ErrorKind::NoSpace); }},
    };
    for (const auto& fault : faults) {
        NEBUHyperLevelWriter writer(Archive());
        WriteLevel(writer, blocks, 0);
        ASSERT_TRUE(writer.EndLevel());
        NEBUReader held(Archive(), 1);
        WriteLevel(writer, blocks, 1);
        {
            nebu::test::RecordingPlatform disk;
            fault.second(disk);
            EXPECT_FALSE(writer.EndLevel()) << fault.first;
        }
        EXPECT_FALSE(writer.LastError().empty()) << fault.first;
        // The new commit is at the path: the reader holding it was told, and
        // a new one opens it at once.
        EXPECT_EQ(held.GetFileNumberOfLevels(), 1u) << fault.first;
        NEBUReader fresh(Archive(), 2);
        const Blocks read = ReadLevels(fresh, blocks.size());
        const Blocks expected = Committed(blocks, 2);
        for (std::size_t b = 0; b < blocks.size(); ++b) EXPECT_TRUE(SameBytes(read[b], expected[b])) << fault.first;
        // The writer has failed.
        EXPECT_FALSE(writer.NewLevel(2)) << fault.first;
        EXPECT_FALSE(writer.EndLevel()) << fault.first;
    }
}

}  // namespace
