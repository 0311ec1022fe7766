// A reader opens each file of an archive once and makes every check on that
// open file, so a writer republishing the archive meanwhile is seen whole or
// not at all; a file another process holds is reported as locked, with the
// system's error, wherever the reader meets it.
#include <nebuapi/nebuapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "format/archive_layout.h"
#include "foundation/path_names.h"
#include "reader/nebu_file_reader.h"
#include "support/archive_image.h"
#include "support/archive_writing.h"
#include "support/held_file.h"
#include "support/legacy_archive_builder.h"
#include "support/recording_platform.h"
#include "support/temp_dir.h"

namespace {

using nebu::Point;
using nebu::test::MakePoints;
using nebuapi::BlockRequest;
using nebuapi::NEBUReader;
using nebuapi::OpenFileError;
using Reason = nebuapi::OpenFileError::Reason;
namespace fs = std::filesystem;

// Spills into level 2: three levels, so a hyper-level archive has three level files.
const std::size_t kPoints = nebu::LevelCapacity(0) + nebu::LevelCapacity(1) + 100;

// Every point of block 0, in stored order; empty when the request failed.
std::vector<Point> ReadBlock(NEBUReader& reader, std::int64_t count) {
    // Each stretch is copied to its own first position, so it does not matter in how many calls or
    // in which order the block arrives. The sum in delivered is atomic because the callback may
    // run on another thread.
    std::vector<Point> points(static_cast<std::size_t>(count));
    std::atomic<std::int64_t> delivered{0};
    const bool done = reader.RequestPoints({BlockRequest{0, count, 0}}, [&](int, std::int64_t first, std::int64_t n, Point* p) {
        std::copy(p, p + n, points.begin() + first);
        delivered += n;
    });
    // A request can return true and still have left a gap, so the number of delivered points must
    // match too. A count of zero also gives an empty vector, which callers cannot tell from a
    // failure.
    if (!done || delivered != count) return {};
    return points;
}

// Compares bytes rather than float values, so a changed bit anywhere in a point counts. The size
// check comes first because this form of std::equal would otherwise read past a shorter b.
bool SamePoints(const std::vector<Point>& a, const std::vector<Point>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const Point& x, const Point& y) {
               return std::memcmp(&x, &y, sizeof(Point)) == 0;
           });
}

// How often each file name (in its long form) was opened for reading.
std::map<std::string, int> OpensByName(nebu::test::RecordingPlatform& disk) {
    // The result is a running total since the recorder was created, so a caller that wants the
    // opens of one step must subtract an earlier result.
    std::map<std::string, int> opens;
    for (const std::wstring& path : disk.PathsOpenedForRead()) {
        ++opens[fs::path(nebu::LongPathName(path)).filename().string()];
    }
    return opens;
}

class ReaderOpenOnce : public ::testing::Test {
protected:
    nebu::test::TempDir dir;
};

// The 868 points (256 + 512 + 100) reach all three levels, so the request needs each level file. A
// single file or older archive is read through the file opened at first and adds no opens; a
// hyper-level archive opens each level file once while opening and once more when the level is
// loaded.
TEST_F(ReaderOpenOnce, EachFileIsOpenedOncePerOpenAndPerLevelLoad) {
    struct Case {
        std::string name;
        std::function<void(const std::wstring&)> write;
        std::map<std::string, int> atOpen;       // opens while the reader opens
        std::map<std::string, int> perRequest;   // further opens for a request of every level
    };
    const std::vector<Point> points = MakePoints(kPoints);
    const Case cases[] = {
        {"single file", [&](const std::wstring& path) { nebu::test::WriteArchive(path, {points}); },
         {{"scan.nebu", 1}}, {}},
        {"older format",
         [&](const std::wstring& path) {
             // Binary mode keeps newline bytes as they are on Windows. The temporary stream closes
             // at the end of this statement, so the file is complete before the reader opens it.
             std::ofstream(fs::path(path), std::ios::binary) << nebu::test::LegacyArchiveOf({points}).Bytes();
         },
         {{"scan.nebu", 1}}, {}},
        {"hyper-level", [&](const std::wstring& path) { nebu::test::WriteHyperLevelArchive(path, points, 3); },
         {{"scan.nebu", 1}, {"scan.nebu0", 1}, {"scan.nebu1", 1}, {"scan.nebu2", 1}},
         {{"scan.nebu0", 1}, {"scan.nebu1", 1}, {"scan.nebu2", 1}}},
    };
    for (const Case& c : cases) {
        // Each case gets its own folder because they all write scan.nebu; level files of one case
        // cannot be found by another.
        nebu::test::TempDir folder;
        const std::wstring path = folder.Path("scan.nebu");
        c.write(path);
        // Created after the archive is written, so that opens made by the writing do not enter the
        // counts.
        nebu::test::RecordingPlatform disk;
        NEBUReader reader(path, 1);
        const std::map<std::string, int> atOpen = OpensByName(disk);
        EXPECT_EQ(atOpen, c.atOpen) << c.name;
        EXPECT_TRUE(SamePoints(ReadBlock(reader, static_cast<std::int64_t>(kPoints)), points)) << c.name;
        std::map<std::string, int> afterRequest = OpensByName(disk);
        for (const auto& [name, count] : atOpen) {
            // Takes the opens made at opening off the total: scan.nebu0 goes from 2 to 1 and
            // stays, scan.nebu from 1 to 0 and is erased. A zero entry left in the map would make
            // it differ from the expected one.
            if ((afterRequest[name] -= count) == 0) afterRequest.erase(name);
        }
        EXPECT_EQ(afterRequest, c.perRequest) << c.name;
    }
}

// Each publish holds its own points: another count and other coordinates.
std::vector<Point> Publish(int round) {
    // Round 12 gives 256 + 40 = 296 points with x starting at 120000. Counts repeat every 11
    // rounds, but the x ranges never overlap, since a publish has at most 656 points and rounds
    // lie 10000 apart.
    return MakePoints(nebu::LevelCapacity(0) + 40 * static_cast<std::size_t>(round % 11), 10000.0f * static_cast<float>(round));
}

TEST_F(ReaderOpenOnce, ReadersOpeningWhileAWriterRepublishesSeeOneWholeArchive) {
    constexpr int kPublishes = 200;
    const std::wstring path = dir.Path("scan.nebu");
    // Published before the thread starts, so the first open already finds an archive.
    nebu::test::WriteArchive(path, {Publish(0)});
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int round = 1; round <= kPublishes; ++round) nebu::test::WriteArchive(path, {Publish(round)});
        writing = false;
    });
    int opens = 0;
    int failures = 0;
    // The second condition makes sure of one successful open even when the writer finishes before
    // the reader gets going.
    while (writing || opens == 0) {
        try {
            NEBUReader reader(path, 1);
            ++opens;
            const auto count = static_cast<std::int64_t>(reader.GetPointCount());
            const std::vector<Point> read = ReadBlock(reader, count);
            // The first point's coordinates tell the publish, which must be
            // there whole: its count, its points.
            const int round = read.empty() ? -1 : static_cast<int>(read[0].x / 10000.0f + 0.5f);
            // Adding 0.5 rounds to the nearest round: a first x of 120000 gives 12.5 and so 12. A
            // failed or empty read has round -1 and is reported here without calling Publish.
            if (round < 0 || !SamePoints(read, Publish(round))) {
                ADD_FAILURE() << "open " << opens << " read " << read.size() << " points of " << count;
                ++failures;
            }
        } catch (const OpenFileError& error) {
            ADD_FAILURE() << "open failed: reason " << static_cast<int>(error.GetReason()) << ", system error "
                          << error.SystemError();
            ++failures;
        }
        // Also ends the loop when every open fails: opens would then stay 0 and the loop condition
        // true for good.
        if (failures > 5) break;
    }
    // Needed after the early break as well, because destroying a thread that is still joinable
    // ends the program.
    writer.join();
    EXPECT_GT(opens, 0);
}

// A hyper-level archive whose level 1 file another process holds.
class ReaderLockedLevelFile : public ReaderOpenOnce {
protected:
    void SetUp() override { nebu::test::WriteHyperLevelArchive(Archive(), MakePoints(kPoints), 3); }
    std::wstring Archive() const { return dir.Path("scan.nebu"); }
    fs::path LevelFile() const { return dir.Child("scan.nebu1"); }
    // Asks the platform for its own code, so the tests need no system error number of their own.
    std::int32_t LockedCode() const {
        return nebu::SystemPlatform().ErrorCodeOf(nebu::Platform::ErrorKind::Locked);
    }
};

// The file is held before the reader exists. Opening already opens every level file, so the
// constructor itself must throw.
TEST_F(ReaderLockedLevelFile, AtOpenTheReaderSaysLockedWithTheSystemsError) {
    nebu::test::HeldFile held(LevelFile());
    ASSERT_TRUE(held.Held());
    try {
        NEBUReader reader(Archive(), 1);
        ADD_FAILURE() << "opened an archive whose level file another process holds";
    } catch (const OpenFileError& error) {
        EXPECT_EQ(error.GetReason(), Reason::Locked);
        EXPECT_EQ(error.SystemError(), LockedCode());
    }
}

// The engine opens while the level file is still free, and the hold starts only afterwards, so the
// lock is first met when level 1 is loaded. Both ways of loading must return false and leave the
// reason and system error in loadFailure.
TEST_F(ReaderLockedLevelFile, AtLoadTheEngineSaysLockedWithTheSystemsError) {
    const std::pair<std::string, std::function<bool(nebu::NEBUFileReaderV2&)>> loads[] = {
        {"request",
         [](nebu::NEBUFileReaderV2& engine) {
             std::vector<nebu::InternalRequest> requests(1);
             requests[0].blockIndex = 0;
             requests[0].remaining.Store(static_cast<std::int64_t>(kPoints));
             return engine.RequestPoints(requests, [](int, std::int64_t, std::int64_t, Point*) {}, [](unsigned) {},
                                         [](unsigned) {});
         }},
        {"block read",
         [](nebu::NEBUFileReaderV2& engine) {
             std::vector<Point> points(kPoints);
             return engine.ReadFullBlock(0, points.data(), static_cast<unsigned>(kPoints), 0);
         }},
    };
    for (const auto& [name, load] : loads) {
        // A new engine for each way of loading, so that a loadFailure left by the first cannot
        // satisfy the checks of the second. The hold ends with each pass, before the next Open.
        nebu::NEBUFileReaderV2 engine;
        ASSERT_TRUE(engine.Open(Archive(), 1)) << name;
        nebu::test::HeldFile held(LevelFile());
        ASSERT_TRUE(held.Held()) << name;
        EXPECT_FALSE(load(engine)) << name;
        EXPECT_EQ(engine.loadFailure.reason, Reason::Locked) << name;
        EXPECT_EQ(engine.loadFailure.systemError, LockedCode()) << name;
    }
}

}  // namespace
