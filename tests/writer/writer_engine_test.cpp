/*
 * Exercises the archive writer end to end: points go in through an engine, the engine is closed,
 * committed or abandoned, and the resulting file is read back and compared with exact sizes,
 * offsets and bytes. The fixture gives each test its own temporary folder, and the path inside it
 * stays the same, so a test that writes several archives overwrites the previous one and must read
 * it before reopening. Most tests go through whole blocks, while others append, place blobs level
 * by level, make writes fail or commit levels into separate files. The expected numbers rest on
 * 20-byte points, a 65536-byte header area and levels padded to multiples of 4096 bytes.
 */
#include "writer/nebu_file_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include "support/archive_image.h"
#include "support/recording_platform.h"
#include "support/temp_dir.h"

namespace {

using namespace nebu;
using nebu::test::ArchiveImage;
using nebu::test::MakePoints;
using nebu::test::ReadArchiveImage;
using nebu::test::SameBytes;
using nebu::test::TempDir;

class WriterEngine : public ::testing::Test {
protected:
    std::filesystem::path Archive() const { return dir.Child("scan.nebu"); }

    // True only when no name other than the archive's is in the folder, so a leftover temporary
    // file fails it just as a level file does. An empty folder passes too; callers that need the
    // archive to exist check that separately.
    bool NoLevelFilesLeft() const {
        for (const auto& entry : std::filesystem::directory_iterator(dir.Root())) {
            if (entry.path().filename() != "scan.nebu") return false;
        }
        return true;
    }

    // Writes the blocks through WriteBlock and closes the archive.
    ArchiveImage WriteBlocks(const std::vector<std::vector<Point>>& blocks) {
        // The checks here are EXPECT because gtest's ASSERT macros return without a value and
        // cannot be used in a function that returns one. A failure is recorded and the image is
        // still read, so callers assert headersRead before relying on it.
        NEBUFileWriterV2 engine;
        EXPECT_TRUE(engine.Open(Archive().wstring()));
        for (std::uint32_t i = 0; i < blocks.size(); ++i) {
            EXPECT_TRUE(engine.WriteBlock(i, blocks[i].data(), static_cast<std::uint32_t>(blocks[i].size()), 0));
        }
        EXPECT_TRUE(engine.Close());
        return ReadArchiveImage(Archive());
    }

    TempDir dir;
};

TEST_F(WriterEngine, ThreeHundredPointsMakeTheReferenceLayout) {
    const std::vector<Point> points = MakePoints(300, 10);
    // Taken before the write, so that the stored creation time can be bracketed between this
    // moment and one read after the archive is closed.
    const std::time_t before = std::time(nullptr);
    const ArchiveImage image = WriteBlocks({points});
    ASSERT_TRUE(image.headersRead);
    EXPECT_TRUE(NoLevelFilesLeft());

    EXPECT_EQ(image.bytes.size(), 77824u);
    EXPECT_EQ(image.main.GetReadVersion(), 300u);
    // The four headers lie back to back: each offset is the previous header's offset plus its
    // size, starting right after the main header.
    EXPECT_EQ(image.main.fileInfoOffset, image.main.HeaderSize());
    EXPECT_EQ(image.main.scanInfoOffset, image.main.fileInfoOffset + image.fileInfo.HeaderSize());
    EXPECT_EQ(image.main.levelsInfoOffset, image.main.scanInfoOffset + image.scanInfo.HeaderSize());
    EXPECT_EQ(image.main.blocksInfoOffset, image.main.levelsInfoOffset + image.levelsInfo.HeaderSize());

    ASSERT_EQ(image.levelsInfo.levels.size(), 2u);
    EXPECT_EQ(image.levelsInfo.levelCount, 2u);
    // Level 0 takes 256 points of 20 bytes, 5120 in all, padded to 8192, so level 1 starts at
    // 65536 + 8192 = 73728. The remaining 44 points take 880 bytes, padded to 4096, which ends the
    // file at 77824.
    const std::uint64_t offsets[] = {65536, 73728};
    const std::uint64_t sizes[] = {8192, 4096};
    const std::uint32_t capacities[] = {256, 512};
    for (int l = 0; l < 2; ++l) {
        EXPECT_EQ(image.levelsInfo.levels[l].offset, offsets[l]);
        EXPECT_EQ(image.levelsInfo.levels[l].byteSize, sizes[l]);
        EXPECT_EQ(image.levelsInfo.levels[l].capacity, capacities[l]);
        EXPECT_TRUE(image.levelsInfo.levels[l].blockIndices.empty());
    }

    ASSERT_EQ(image.blocksInfo.blocks.size(), 1u);
    const BlocksInfoEntry& block = image.blocksInfo.blocks[0];
    EXPECT_EQ(block.pointCount, 300u);
    EXPECT_EQ(block.lastLevel, 1u);
    // lastLevelCount counts the points in the block's last level only: 300 - 256 = 44.
    EXPECT_EQ(block.lastLevelCount, 44u);
    // With a start of 10, x climbs by 1 per point up to 309 and y falls by 2 per point, so the
    // smallest y belongs to the last point: 10 - 598 = -588.
    EXPECT_EQ(block.box.minX, 10.0);
    EXPECT_EQ(block.box.maxX, 309.0);
    EXPECT_EQ(block.box.minY, 10.0 - 2 * 299);
    EXPECT_EQ(image.scanInfo.pointCount, 300u);
    EXPECT_EQ(image.scanInfo.boundingBox.maxZ, block.box.maxZ);
    EXPECT_TRUE(SameBytes(image.BlockPoints(0), points));

    // Padding after each level's points and after the headers is zero.
    auto zeroBetween = [&](std::size_t from, std::size_t to) {
        // When only zeros follow, find_first_not_of gives npos, which is larger than any end, so
        // the range that runs to the end of the file passes as well.
        return image.bytes.find_first_not_of('\0', from) >= to;
    };
    EXPECT_TRUE(zeroBetween(image.main.blocksInfoOffset + image.blocksInfo.HeaderSize(), 65536));
    EXPECT_TRUE(zeroBetween(65536 + 256 * 20, 73728));
    EXPECT_TRUE(zeroBetween(73728 + 44 * 20, 77824));

    EXPECT_EQ(image.fileInfo.creationDate.size(), 19u);
    EXPECT_GE(image.fileInfo.creationTime, static_cast<std::uint64_t>(before));
    EXPECT_LE(image.fileInfo.creationTime, static_cast<std::uint64_t>(std::time(nullptr)));
    EXPECT_TRUE(image.fileInfo.extraText.empty());
}

TEST_F(WriterEngine, BlocksFillLevelsToTheirCapacity) {
    struct Case {
        std::uint32_t points;
        std::uint32_t lastLevel;
        std::uint32_t lastLevelCount;
    };
    // Both sides of two level boundaries. Level 0 holds 256 points, so the 257th opens level 1.
    // The first five levels hold 256 + 512 + 1024 + 2048 + 4096 = 7936, so 7936 fills level 4
    // exactly and one more point opens level 5.
    for (const Case& c : {Case{256, 0, 256}, Case{257, 1, 1}, Case{7936, 4, 4096}, Case{7937, 5, 1}}) {
        const std::vector<Point> points = MakePoints(c.points);
        const ArchiveImage image = WriteBlocks({points});
        ASSERT_TRUE(image.headersRead) << c.points;
        EXPECT_EQ(image.blocksInfo.blocks[0].lastLevel, c.lastLevel) << c.points;
        EXPECT_EQ(image.blocksInfo.blocks[0].lastLevelCount, c.lastLevelCount) << c.points;
        EXPECT_EQ(image.levelsInfo.levels.size(), c.lastLevel + 1) << c.points;
        EXPECT_TRUE(SameBytes(image.BlockPoints(0), points)) << c.points;
    }
}

TEST_F(WriterEngine, LevelsHoldTheRunsOfEveryBlockInOrder) {
    const std::vector<Point> small = MakePoints(100, 0);
    const std::vector<Point> large = MakePoints(1000, 5000);
    const ArchiveImage image = WriteBlocks({small, large});
    ASSERT_EQ(image.levelsInfo.levels.size(), 3u);

    // Copies a run out of a level; first and count are in points, not bytes. The copy is made
    // before the local data string goes away, so the result doesn't point into it.
    auto pointsAt = [&](std::uint32_t level, std::size_t first, std::size_t count) {
        const std::string data = image.LevelData(level);
        return std::vector<Point>(reinterpret_cast<const Point*>(data.data()) + first,
                                  reinterpret_cast<const Point*>(data.data()) + first + count);
    };
    EXPECT_TRUE(SameBytes(pointsAt(0, 0, 100), small));
    // Within a level, runs stand in block order without padding between them: the second block's
    // 256 points begin right after the first block's 100, although those left level 0 partly
    // filled for their own block.
    EXPECT_TRUE(SameBytes(pointsAt(0, 100, 256), {large.begin(), large.begin() + 256}));
    EXPECT_TRUE(SameBytes(pointsAt(1, 0, 512), {large.begin() + 256, large.begin() + 768}));
    EXPECT_TRUE(SameBytes(pointsAt(2, 0, 232), {large.begin() + 768, large.end()}));
    // 356 points of 20 bytes are 7120 bytes, which round up to 8192. Padding follows the level as
    // a whole, not each block's run.
    EXPECT_EQ(image.levelsInfo.levels[0].byteSize, 8192u);  // 356 points
    EXPECT_EQ(image.levelsInfo.levels[1].offset, 65536u + 8192);
    EXPECT_EQ(image.scanInfo.pointCount, 1100u);
    EXPECT_EQ(image.scanInfo.boundingBox.minX, 0.0);
    EXPECT_EQ(image.scanInfo.boundingBox.maxX, 5999.0);
}

TEST_F(WriterEngine, AnEmptyBlockTakesOneLevelOfZeros) {
    // One block with no points, not an empty list of blocks. Its level still takes a full 4096
    // bytes, so the archive is longer than its header area.
    const ArchiveImage image = WriteBlocks({{}});
    ASSERT_TRUE(image.headersRead);
    ASSERT_EQ(image.levelsInfo.levels.size(), 1u);
    EXPECT_EQ(image.levelsInfo.levels[0].byteSize, 4096u);
    EXPECT_EQ(image.LevelData(0), std::string(4096, '\0'));
    EXPECT_EQ(image.blocksInfo.blocks[0].pointCount, 0u);
    // The box of a block without points is inside out, with minima at 1e301 and maxima at -1e301,
    // so merging it into another box changes nothing.
    EXPECT_EQ(image.blocksInfo.blocks[0].box.minX, 1e301);
    EXPECT_EQ(image.bytes.size(), 65536u + 4096);
}

TEST_F(WriterEngine, SkippedIndicesBecomeEmptyBlocksAndIndicesOnlyGrow) {
    NEBUFileWriterV2 engine;
    ASSERT_TRUE(engine.Open(Archive().wstring()));
    const std::vector<Point> points = MakePoints(10);
    // Starting at index 5 makes the engine fill in records 0 to 4 as empty blocks.
    ASSERT_TRUE(engine.WriteBlock(5, points.data(), 10, 0));
    // An index below or equal to the last one is refused, and so is rewriting the last block. The
    // refused calls must leave no trace, which the total of 10 points checks after closing.
    EXPECT_FALSE(engine.WriteBlock(3, points.data(), 10, 0));
    EXPECT_FALSE(engine.WriteBlock(5, points.data(), 10, 0));
    EXPECT_FALSE(engine.RewriteBlock(5, points.data(), 10));
    ASSERT_TRUE(engine.Close());

    const ArchiveImage image = ReadArchiveImage(Archive());
    ASSERT_EQ(image.blocksInfo.blocks.size(), 6u);
    EXPECT_EQ(image.blocksInfo.blockCount, 6u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(image.blocksInfo.blocks[i].pointCount, 0u);
        EXPECT_EQ(image.blocksInfo.blocks[i].box.maxY, -1e301);
    }
    EXPECT_EQ(image.scanInfo.pointCount, 10u);
    // The five empty blocks, with their inverted boxes, have not widened the scan's box.
    EXPECT_EQ(image.scanInfo.boundingBox.minX, 0.0);
    EXPECT_TRUE(SameBytes(image.BlockPoints(5), points));
}

TEST_F(WriterEngine, AppendingContinuesTheLastBlockAcrossLevels) {
    const std::vector<Point> points = MakePoints(300);
    NEBUFileWriterV2 engine;
    ASSERT_TRUE(engine.Open(Archive().wstring()));
    ASSERT_TRUE(engine.WriteBlock(0, points.data(), 100, 0));
    ASSERT_TRUE(engine.AppendToLastBlock(0, points.data() + 100, 50));
    EXPECT_EQ(engine.Headers().tables.blocks[0].lastLevelCount, 150u);
    EXPECT_EQ(engine.Headers().tables.blocks[0].lastLevel, 0u);
    // Level 0 already holds 150 of its 256 points, so this append is split: 106 points fill level
    // 0 and the other 44 open level 1.
    ASSERT_TRUE(engine.AppendToLastBlock(0, points.data() + 150, 150));
    EXPECT_EQ(engine.Headers().tables.blocks[0].lastLevel, 1u);
    EXPECT_EQ(engine.Headers().tables.blocks[0].lastLevelCount, 44u);
    // Appending nothing succeeds and adds nothing, while block 1 is refused because it isn't the
    // last block.
    EXPECT_TRUE(engine.AppendToLastBlock(0, points.data(), 0));
    EXPECT_FALSE(engine.AppendToLastBlock(1, points.data(), 1));
    ASSERT_TRUE(engine.Close());

    const ArchiveImage image = ReadArchiveImage(Archive());
    EXPECT_EQ(image.blocksInfo.blocks[0].pointCount, 300u);
    EXPECT_EQ(image.scanInfo.pointCount, 300u);
    EXPECT_EQ(image.blocksInfo.blocks[0].box.maxX, 299.0);
    EXPECT_TRUE(SameBytes(image.BlockPoints(0), points));
}

TEST_F(WriterEngine, DeclaredThenAppendedBlocksMatchWrittenOnes) {
    const std::vector<Point> points = MakePoints(300, 3);
    std::string written;
    {
        NEBUFileWriterV2 engine;
        ASSERT_TRUE(engine.Open(Archive().wstring()));
        ASSERT_TRUE(engine.WriteBlock(0, points.data(), 300, 0));
        ASSERT_TRUE(engine.Close());
        // The bytes are kept in memory here because the second engine writes to the same path.
        written = ReadArchiveImage(Archive()).bytes;
    }
    NEBUFileWriterV2 engine;
    ASSERT_TRUE(engine.Open(Archive().wstring()));
    ASSERT_TRUE(engine.DeclareBlock(0, 0));
    ASSERT_TRUE(engine.AppendToLastBlock(0, points.data(), 300));
    ASSERT_TRUE(engine.Close());
    const ArchiveImage appended = ReadArchiveImage(Archive());

    // Identical but for the time stamp of the header write.
    std::string a = written;
    std::string b = appended.bytes;
    // The file info header holds the creation time, which may differ between the two runs. Its
    // whole range, up to the scan info header, is blanked in both copies; the sizes are compared
    // first so that the same range is valid in each.
    const std::size_t stamp = appended.main.fileInfoOffset;
    const std::size_t stampEnd = appended.main.scanInfoOffset;
    ASSERT_EQ(a.size(), b.size());
    a.replace(stamp, stampEnd - stamp, stampEnd - stamp, '\0');
    b.replace(stamp, stampEnd - stamp, stampEnd - stamp, '\0');
    EXPECT_EQ(a, b);
    EXPECT_FALSE(engine.DeclareBlock(1, -1));
}

TEST_F(WriterEngine, ExplicitLevelsComeInOrderWithBlobsAndBoxes) {
    NEBUFileWriterV2 engine;
    ASSERT_TRUE(engine.Open(Archive().wstring()));
    const std::vector<Point> points = MakePoints(600);
    // A blob needs an open level, and levels must be opened in sequence: after level 0, asking for
    // level 2 is refused.
    EXPECT_FALSE(engine.AddBlobToCurrentLevel(0, points.data(), 10));
    ASSERT_TRUE(engine.NewLevel(0));
    EXPECT_FALSE(engine.NewLevel(2));
    EXPECT_TRUE(engine.AddBlobToCurrentLevel(0, points.data(), 100));
    EXPECT_TRUE(engine.AddBlobToCurrentLevel(0, points.data() + 100, 156));
    EXPECT_EQ(engine.Headers().tables.blocks[0].pointCount, 256u);
    // Two blobs for the same block in one level add up in pointCount, 100 + 156 = 256, but
    // lastLevelCount takes the size of the latest blob alone.
    EXPECT_EQ(engine.Headers().tables.blocks[0].lastLevelCount, 156u);
    EXPECT_FALSE(engine.AddBlobToCurrentLevel(1, points.data(), 257));  // more than level 0 holds
    EXPECT_TRUE(engine.EndLevel());
    ASSERT_TRUE(engine.NewLevel(1));
    EXPECT_TRUE(engine.AddBlobToCurrentLevel(0, points.data() + 256, 44));
    // The caller's box is stored as given, not computed from the points: the archive must show a
    // maxX of 1, though the points reach 299. Block 1 has no record, its only blob having been
    // refused, so its box is refused too.
    EXPECT_TRUE(engine.WriteBlockBoundingBox(0, qkbase::tBoundingBox<double>(0, 0, 0, 1, 1, 1)));
    EXPECT_FALSE(engine.WriteBlockBoundingBox(1, qkbase::tBoundingBox<double>()));

    const BlockRecord& record = engine.Headers().tables.blocks[0];
    EXPECT_EQ(record.pointCount, 300u);
    EXPECT_EQ(record.lastLevel, 1u);
    EXPECT_EQ(record.lastLevelCount, 44u);
    EXPECT_EQ(engine.Headers().scanInfo.pointCount, 300u);
    ASSERT_TRUE(engine.Close());

    const ArchiveImage image = ReadArchiveImage(Archive());
    EXPECT_TRUE(SameBytes(image.BlockPoints(0), {points.begin(), points.begin() + 300}));
    EXPECT_EQ(image.blocksInfo.blocks[0].box.maxX, 1.0);
}

TEST_F(WriterEngine, ClosingAnUnopenedOrAbandonedEngineTouchesNoFile) {
    {
        NEBUFileWriterV2 engine;
        EXPECT_TRUE(engine.Close());
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.Root()));

    // Levels in level files, as where ranges cannot be taken out of files.
    test::RecordingPlatform levelFiles;
    levelFiles.SetCollapsesUnsupported();
    NEBUFileWriterV2 engine;
    ASSERT_TRUE(engine.Open(Archive().wstring()));
    const std::vector<Point> points = MakePoints(300);
    ASSERT_TRUE(engine.WriteBlock(0, points.data(), 300, 0));
    // After Abandon, Close reports success but does no work, so the level files stay on disk. 300
    // points span two levels, hence files 0 and 1.
    engine.Abandon();
    EXPECT_TRUE(engine.Close());
    // Nothing was published, and the temporary file went.
    EXPECT_FALSE(std::filesystem::exists(Archive()));
    EXPECT_FALSE(std::filesystem::exists(dir.Child("scan.nebu.writing")));
    EXPECT_TRUE(std::filesystem::exists(dir.Child("scan.nebu.writing.0.level")));
    EXPECT_TRUE(std::filesystem::exists(dir.Child("scan.nebu.writing.1.level")));
}

TEST_F(WriterEngine, FailedWritesAreReportedAndLevelFilesStillGo) {
    const std::vector<Point> points = MakePoints(300);
    NEBUFileWriterV2 engine;
    ASSERT_TRUE(engine.Open(Archive().wstring()));
    ASSERT_TRUE(engine.WriteBlock(0, points.data(), 300, 0));
    {
        // Only the second block and the closing meet failing writes; block 0 was accepted
        // beforehand. Close has to run inside this scope, because the failure ends with it.
        test::RecordingPlatform disk;
        disk.SetWritesFail(true);
        // Runs into slots are written behind the caller: Close tells their
        // failure at the latest.
        const bool refused = !engine.WriteBlock(1, points.data(), 300, 0);
        EXPECT_TRUE(refused || engine.PlacesLevelsInSlots());
        EXPECT_FALSE(engine.Close());
    }
    // The expected text is built from the platform's own description and code for a full disk, so
    // the check holds whatever the system's wording or language.
    const std::wstring fullDisk = L": " + SystemPlatform().DescribeError(SystemPlatform().ErrorCodeOf(Platform::ErrorKind::NoSpace)) +
                                  L" (system error " + std::to_wstring(SystemPlatform().ErrorCodeOf(Platform::ErrorKind::NoSpace)) + L")";
    EXPECT_NE(engine.LastError().find(L"scan.nebu.writing"), std::wstring::npos);
    EXPECT_NE(engine.LastError().find(fullDisk), std::wstring::npos) << std::string(engine.LastError().begin(), engine.LastError().end());
    EXPECT_TRUE(NoLevelFilesLeft());
}

// A writer killed while removing its level files leaves the lowest numbers,
// which is all the next writer's sweep looks for: they go highest first,
// one after another, however many threads free their pages.
TEST_F(WriterEngine, LevelFilesGoHighestFirst) {
    test::RecordingPlatform levelFiles;
    levelFiles.SetCollapsesUnsupported();
    NEBUFileWriterV2 engine;
    ASSERT_TRUE(engine.Open(Archive().wstring()));
    // Far more than the 7936 points that the first five levels hold, so there are enough level
    // files for their order of removal to mean something.
    const std::vector<Point> points = MakePoints(100000, 10);
    ASSERT_TRUE(engine.WriteBlock(0, points.data(), static_cast<std::uint32_t>(points.size()), 0));
    ASSERT_TRUE(engine.Close());
    EXPECT_TRUE(NoLevelFilesLeft());

    std::vector<int> removed;
    const std::wstring prefix = dir.Child("scan.nebu.writing.").wstring();
    for (const std::wstring& path : levelFiles.Removals()) {
        // rfind with position 0 matches only at the start of the path. The prefix ends in a dot,
        // which leaves out the temporary archive itself, and stoi reads the number and stops at
        // the text after it.
        if (path.rfind(prefix, 0) == 0) removed.push_back(std::stoi(path.substr(prefix.size())));
    }
    ASSERT_GT(removed.size(), 4u);
    // With six files the sequence must be 5, 4, 3, 2, 1, 0; a gap, a repeat or a swapped pair
    // fails.
    for (std::size_t i = 0; i < removed.size(); ++i) EXPECT_EQ(removed[i], static_cast<int>(removed.size() - 1 - i));
}

TEST_F(WriterEngine, AMissingFolderCannotBeOpened) {
    NEBUFileWriterV2 engine;
    // Open doesn't create the folder, and Close after a failed Open still succeeds because nothing
    // is open.
    EXPECT_FALSE(engine.Open(dir.Path("missing/scan.nebu")));
    EXPECT_FALSE(engine.IsOpen());
    EXPECT_TRUE(engine.Close());
}

TEST_F(WriterEngine, HyperLevelCommitsLeaveAReadableHeaderOnlyArchive) {
    NEBUFileWriterV2 engine;
    EXPECT_FALSE(engine.CommitHyperLevels());
    ASSERT_TRUE(engine.Open(Archive().wstring()));
    // Set after opening and before the first level, since it decides where the levels' bytes go:
    // into files named after the archive plus the level number, here scan.nebu0.
    engine.SetHyperLevel(true);
    const std::vector<Point> points = MakePoints(300);
    ASSERT_TRUE(engine.NewLevel(0));
    ASSERT_TRUE(engine.AddBlobToCurrentLevel(0, points.data(), 256));
    // A blob of zero points still creates a record, which is why the header lists two blocks
    // below.
    ASSERT_TRUE(engine.AddBlobToCurrentLevel(1, points.data(), 0));
    ASSERT_TRUE(engine.EndLevel());
    ASSERT_TRUE(engine.CommitHyperLevels());
    ASSERT_TRUE(engine.CommitHyperLevels());  // twice in a row changes nothing

    // The archive is read while the engine is still open: a commit alone must leave headers that
    // can be read.
    ArchiveImage image = ReadArchiveImage(Archive());
    ASSERT_TRUE(image.headersRead);
    EXPECT_TRUE(image.HyperLevel());
    EXPECT_EQ(image.bytes.size(), 65536u);
    ASSERT_EQ(image.levelsInfo.levels.size(), 1u);
    EXPECT_EQ(image.blocksInfo.blocks.size(), 2u);
    EXPECT_EQ(image.levelsInfo.levels[0].byteSize, 8192u);
    // The offset is what the level would have in a single file, right after the header area,
    // although its bytes lie in a file of their own.
    EXPECT_EQ(image.levelsInfo.levels[0].offset, 65536u);
    EXPECT_EQ(std::filesystem::file_size(dir.Child("scan.nebu0")), 8192u);

    // A level opened after a commit gets a file of its own; an empty one is
    // padded to 4096 zero bytes.
    ASSERT_TRUE(engine.NewLevel(1));
    ASSERT_TRUE(engine.AddBlobToCurrentLevel(0, points.data() + 256, 44));
    // Commits without a preceding EndLevel; the commit closes the open level by itself.
    ASSERT_TRUE(engine.CommitHyperLevels());
    ASSERT_TRUE(engine.NewLevel(2));
    ASSERT_TRUE(engine.CommitHyperLevels());
    EXPECT_FALSE(engine.AddBlobToCurrentLevel(0, points.data(), 1));  // level 2's file is closed
    // What has been committed survives Abandon, so the three levels are read back without the
    // engine ever being closed explicitly.
    engine.Abandon();

    image = ReadArchiveImage(Archive());
    ASSERT_EQ(image.levelsInfo.levels.size(), 3u);
    EXPECT_EQ(image.levelsInfo.levels[1].offset, 65536u + 8192);
    EXPECT_EQ(image.LevelData(2), std::string(4096, '\0'));
    EXPECT_TRUE(SameBytes(image.BlockPoints(0), {points.begin(), points.begin() + 300}));
}

}  // namespace
