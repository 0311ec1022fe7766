/*
 * Builds archives in the older multi-level layout from tables set by hand or derived from point
 * lists, writes them to a temporary folder and opens them. Points are read back through the public
 * reader and compared with the source. Level offsets, the trailer and the signature are checked on
 * the engine's own tables, which the tests reach by opening the engine directly. Damaged archives
 * start from one that opens and change it, so a refusal can be traced to that change.
 */
#include <nebuapi/nebuapi.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "reader/archive_registry.h"
#include "reader/nebu_file_reader.h"
#include "support/archive_image.h"
#include "support/archive_writing.h"
#include "support/legacy_archive_builder.h"
#include "support/reader_probes.h"
#include "support/recording_platform.h"
#include "support/temp_dir.h"

namespace {

using nebu::Point;
using nebu::test::LegacyArchive;
using nebu::test::LegacyArchiveOf;
using nebu::test::MakePoints;
using nebu::test::OpenError;
using nebu::test::RegisteredArchives;
using nebu::test::SameBytes;
using nebuapi::BlockRequest;
using nebuapi::FillBlockRequest;
using nebuapi::NEBUReader;

// Every point of every block, through RequestPoints.
std::vector<std::vector<Point>> RequestAll(NEBUReader& reader) {
    // The buffers are indexed by the block number given to the callback, so this relies on
    // GetBlockInfo listing blocks in index order from 0.
    std::vector<std::vector<Point>> blocks;
    std::vector<BlockRequest> requests;
    for (const auto& info : reader.GetBlockInfo()) {
        blocks.emplace_back(info.pointCount);
        requests.push_back(BlockRequest{info.blockIndex, info.pointCount, 0});
    }
    std::mutex mutex;
    // Runs may arrive from several threads and in any order. The lock serialises the copies, and
    // `first` puts a run at its place within the block.
    EXPECT_TRUE(reader.RequestPoints(requests, [&](int block, std::int64_t first, std::int64_t count, Point* points) {
        std::lock_guard<std::mutex> lock(mutex);
        std::copy(points, points + count, blocks[block].begin() + first);
    }));
    return blocks;
}

// Write reuses one file name, so a second call within a test replaces the earlier archive. A
// reader or engine on the old one should be gone by then, as the loops below ensure by scoping it
// to one pass.
class LegacyArchives : public ::testing::Test {
protected:
    std::wstring Write(const LegacyArchive& archive) { return dir.WriteFile("old.nebu", archive.Bytes()); }

    nebu::test::TempDir dir;
};

TEST_F(LegacyArchives, OneLevelOneBlockComesBackEveryWay) {
    const std::vector<Point> points = MakePoints(200, 4);
    LegacyArchive archive;
    archive.pointCount = 200;
    // A level holds its offset step, its capacity in points and its size in bytes. Here it spans
    // bytes 4096 to 8192, which is the file length.
    archive.levels = {{4096, 256, 4096}};
    // A block holds its point count, its last level, the points it has in that level, and its
    // bounds as three minima then three maxima, so maxZ is 6.
    archive.blocks = {{200, 0, 200, {1, 2, 3, 4, 5, 6}}};
    archive.data = {{4096, points}};
    archive.fileLength = 8192;
    const std::wstring path = Write(archive);

    NEBUReader reader(path, 1);
    EXPECT_EQ(reader.GetFileVersion(), 2);
    EXPECT_FALSE(reader.IsHyperLevels());
    EXPECT_EQ(reader.GetPointCount(), 200u);
    EXPECT_EQ(reader.GetBlockInfo().at(0).boundingBox.maxZ, 6.0);
    EXPECT_TRUE(SameBytes(RequestAll(reader).at(0), points));
    std::vector<Point> filled(200);
    // One call is enough because the block ends in level 0; a block with more levels would need
    // repeated calls.
    ASSERT_TRUE(reader.FillBuffer({FillBlockRequest{0, 200, 0, filled.data()}}, {}));
    EXPECT_TRUE(SameBytes(filled, points));
    std::vector<Point> copied(150);
    // Starts at point 50 and takes 150, which ends exactly at the block's 200th point.
    ASSERT_TRUE(reader.ReadFullBlock(0, copied.data(), 150, 50));
    EXPECT_TRUE(SameBytes(copied, {points.begin() + 50, points.end()}));
}

TEST_F(LegacyArchives, ReadLikeASingleFileArchiveOfTheSamePoints) {
    const std::vector<std::vector<Point>> blocks = {MakePoints(100, 1), MakePoints(1000, 2000), MakePoints(5000, 9000)};
    nebu::test::WriteArchive(dir.Path("current.nebu"), blocks);
    const std::wstring legacy = Write(LegacyArchiveOf(blocks));

    NEBUReader current(dir.Path("current.nebu"), 1);
    NEBUReader old(legacy, 1);
    EXPECT_EQ(old.GetFileNumberOfLevels(), current.GetFileNumberOfLevels());
    const auto fromOld = RequestAll(old);
    const auto fromCurrent = RequestAll(current);
    // Both readers are compared with the source points rather than with each other, so an error
    // common to the two would still show.
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        EXPECT_TRUE(SameBytes(fromOld[b], blocks[b])) << b;
        EXPECT_TRUE(SameBytes(fromCurrent[b], blocks[b])) << b;
    }
}

TEST_F(LegacyArchives, OffsetsAddUpTheStepsAndTheTrailerIsKept) {
    LegacyArchive archive;
    // The first step counts from the file's start and the second from the previous level: 4096,
    // then 4096 + 8192 = 12288. Level 1 ends at 12288 + 4096 = 16384, the file length.
    archive.levels = {{4096, 256, 8192}, {8192, 512, 4096}};
    // 300 points fill the 256 places of level 0 and leave 44 for level 1, whose first point is
    // therefore number 256.
    archive.blocks = {{300, 1, 44, {0, 0, 0, 1, 1, 1}}};
    archive.data = {{4096, MakePoints(256)}, {12288, MakePoints(44, 256)}};
    archive.fileLength = 16384;

    struct Case {
        bool marker;
        std::uint8_t firstTrailerByte;
        bool valid;
    };
    // The trailer counts as valid only in the case with both the marker and a nonzero first byte.
    // That byte is kept in the tables whether or not the trailer is valid.
    for (const Case& c : {Case{false, 0, false}, Case{true, 0, false}, Case{true, 0x5A, true}}) {
        archive.trailerMarker = c.marker;
        archive.trailer[0] = c.firstTrailerByte;
        nebu::NEBUFileReaderV2 engine;
        ASSERT_TRUE(engine.Open(Write(archive), 1));
        const nebu::ArchiveTables& tables = engine.params->tables;
        EXPECT_EQ(tables.levels[0].offset, 4096u);
        EXPECT_EQ(tables.levels[1].offset, 12288u);
        EXPECT_EQ(tables.levels[1].firstPoint, 256u);
        EXPECT_EQ(tables.legacyTrailerValid, c.valid);
        EXPECT_EQ(tables.legacyTrailer[0], c.firstTrailerByte);
        EXPECT_EQ(engine.params->signature[0], 'D');
    }
}

TEST_F(LegacyArchives, StepsOf1000And500StartTheLevelsAt1000And1500) {
    // Neither the offsets nor the capacity of 25 is a power of two, so rounding an offset to a
    // page or assuming 256 points in level 0 would fail here.
    LegacyArchive archive;
    archive.levels = {{1000, 25, 500}, {500, 512, 500}};
    archive.blocks = {{30, 1, 5, {0, 0, 0, 1, 1, 1}}};  // 25 points in level 0, 5 in level 1
    archive.data = {{1000, MakePoints(25)}, {1500, MakePoints(5, 25)}};
    archive.fileLength = 2000;
    nebu::NEBUFileReaderV2 engine;
    ASSERT_TRUE(engine.Open(Write(archive), 1));
    EXPECT_EQ(engine.params->tables.levels[0].offset, 1000u);
    EXPECT_EQ(engine.params->tables.levels[1].offset, 1500u);
}

TEST_F(LegacyArchives, FilesThatCannotBeReadSafelyAreRefused) {
    const LegacyArchive good = LegacyArchiveOf({MakePoints(300), MakePoints(1000)});
    const std::vector<std::pair<std::string, std::function<void(LegacyArchive&)>>> faults = {
        {"level count 0", [](LegacyArchive& a) { a.levels.clear(); }},
        {"block count 0", [](LegacyArchive& a) { a.blockCountField = 0; }},
        {"block count negative", [](LegacyArchive& a) { a.blockCountField = 0x00000001FFFFFFFF; }},
        {"block count past the file", [](LegacyArchive& a) { a.blockCountField = 1000000; }},
        {"wrong table marker", [](LegacyArchive& a) { a.tableMarker = 0; }},
        {"point size 24", [](LegacyArchive& a) { a.pointSize = 24; }},
        {"last level past the levels", [](LegacyArchive& a) { a.blocks[1].lastLevel = 3; }},
        {"level beyond the file", [](LegacyArchive& a) { a.levels[2].offsetStep += 4096; }},
        {"level too small for its runs", [](LegacyArchive& a) { a.levels[1].byteSize = 4096; a.levels[2].offsetStep = 4096; }},
        {"capacity 0", [](LegacyArchive& a) { a.levels[0].capacity = 0; }},
    };
    // The unchanged archive must open first; otherwise the refusals below would prove nothing
    // about the faults.
    ASSERT_EQ(OpenError(Write(good)), "opened");
    for (const auto& fault : faults) {
        LegacyArchive archive = good;
        fault.second(archive);
        EXPECT_EQ(OpenError(Write(archive)), "Cannot open file") << fault.first;
        // A refused open must leave no entry in the registry.
        EXPECT_EQ(RegisteredArchives(), 0u) << fault.first;
    }

    const std::string bytes = good.Bytes();
    // The prefixes run from 3 bytes to one byte short of the tables' end, so the tables are
    // incomplete in each.
    for (const std::size_t length : {std::size_t{3}, std::size_t{50}, std::size_t{87}, std::size_t{100}, good.TablesEnd() - 1}) {
        EXPECT_EQ(OpenError(dir.WriteFile("cut.nebu", bytes.substr(0, length))), "Cannot open file") << length;
        EXPECT_EQ(RegisteredArchives(), 0u) << length;
    }
    // A level count whose table could never fit is refused before anything
    // is allocated for it.
    std::string huge = bytes;
    // The eight bytes at 72 are the level count, lowest byte first: 2^60 - 1. It is positive even
    // as a signed number, and multiplying it by an entry size above 16 bytes overflows 64 bits, so
    // a check on the product alone could pass.
    huge.replace(72, 8, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x0F", 8);
    EXPECT_EQ(OpenError(dir.WriteFile("huge.nebu", huge)), "Cannot open file");
}

// The older format takes any 32-bit version; the queries must answer those
// at the ends of the int range as they are.
TEST_F(LegacyArchives, VersionsAtTheEndsOfTheIntRangeAreAnsweredAsStored) {
    // As int these are -2147483647, the minimum, the maximum and -1. Negating the minimum or
    // subtracting from it would overflow.
    for (const std::uint32_t version : {0x80000001u, 0x80000000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        LegacyArchive archive = LegacyArchiveOf({MakePoints(10)});
        archive.version = version;
        NEBUReader reader(Write(archive), 1);
        // The cast back to unsigned compares the stored bits, whatever the sign of the answer.
        EXPECT_EQ(static_cast<std::uint32_t>(reader.GetFileVersion()), version);
        EXPECT_FALSE(reader.IsHyperLevels()) << version;
        EXPECT_EQ(reader.GetPointCount(), 10u) << version;
    }
}

TEST_F(LegacyArchives, AreAlwaysPreRead) {
    // One block of 10 points: a current archive like it is not pre-read.
    const std::wstring path = Write(LegacyArchiveOf({MakePoints(10)}));
    // Installed after the archive is written and before the reader opens it, so the calls made
    // while opening are recorded.
    nebu::test::RecordingPlatform disk;
    NEBUReader reader(path, 1);
    const auto calls = disk.Calls();
    // No points have been requested, so a call of exactly the block's 10 points shows that opening
    // read them, and that it did so before the constructor returned.
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const auto& call) { return call.size == 10 * sizeof(Point); }));
}

}  // namespace
