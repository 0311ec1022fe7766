/*
 * Writes small archives into a temporary folder, opens them with NEBUReader and checks what its
 * queries, point requests, buffer fills and block reads give back. Where the order of callbacks
 * matters, a Transcript turns each call into a line of text under a lock, and the test compares
 * the lines after the request has returned. The expected numbers follow from level capacities of
 * 256, 512 and 1024 points, so levels 1 and 2 of a block start at points 256 and 768. Buffer fills
 * report from two threads, so ExpectFillSequence checks their order instead of a plain comparison.
 */
#include <nebuapi/nebuapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "reader/archive_registry.h"
#include "reader/buffer_pool.h"
#include "support/archive_image.h"
#include "support/archive_writing.h"
#include "support/reader_probes.h"
#include "support/temp_dir.h"

namespace {

using nebu::Point;
using nebu::test::MakePoints;
using nebu::test::WriteArchive;
using nebu::test::SameBytes;
using nebuapi::BlockRequest;
using nebuapi::FillBlockRequest;
using nebuapi::NEBUReader;

// Everything the callbacks of one request saw, in order.
struct Transcript {
    // Guards both events and points, since callbacks may arrive on different threads. The
    // callbacks handed out below keep a pointer to this object, so it must outlive the request.
    std::mutex mutex;
    std::vector<std::string> events;
    std::map<std::pair<int, std::int64_t>, std::vector<Point>> points;  // (block, first) -> points

    void Add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    }
    NEBUReader::PointsCallback Points() {
        return [this](int block, std::int64_t first, std::int64_t count, Point* data) {
            std::lock_guard<std::mutex> lock(mutex);
            // Pushes directly instead of calling Add, which would lock the mutex this thread
            // already holds.
            events.push_back("points " + std::to_string(block) + " " + std::to_string(first) + " " + std::to_string(count));
            // Copies the points, so later checks do not depend on the reader's buffer. A second
            // delivery with the same block and first point would replace the earlier one.
            points[{block, first}] = std::vector<Point>(data, data + count);
        };
    }
    NEBUReader::LevelCallback Start() {
        return [this](unsigned level) { Add("start " + std::to_string(level)); };
    }
    NEBUReader::LevelCallback End() {
        return [this](unsigned level) { Add("end " + std::to_string(level)); };
    }
    NEBUReader::FillCallback Fill() {
        return [this](int code, std::int64_t a, std::int64_t b) {
            Add(std::to_string(code) + "," + std::to_string(a) + "," + std::to_string(b));
        };
    }
};

// A level's copied-points calls run on the delivery thread while the caller's
// thread reads the next level, so they interleave with its read-progress
// calls. They must come between their level's start and end; apart from
// them, the sequence is fixed.
void ExpectFillSequence(const std::vector<std::string>& events, const std::vector<std::string>& expected) {
    // The first character sorts the events: '0' is read progress and '-' is a level's start or
    // end, and these must match in exact order. Other events, such as "1,0,256", are the
    // copied-points calls and are checked one by one.
    std::vector<std::string> fixedEvents;
    std::vector<std::string> fixedExpected;
    for (const auto& event : expected) {
        if (event[0] != '0' && event[0] != '-') continue;
        fixedExpected.push_back(event);
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i][0] == '0' || events[i][0] == '-') {
            fixedEvents.push_back(events[i]);
            continue;
        }
        EXPECT_NE(std::find(expected.begin(), expected.end(), events[i]), expected.end()) << events[i];
        // After the start call of its level, before the end call.
        const auto start = std::find_if(events.begin(), events.begin() + i, [](const std::string& e) { return e.rfind("-", 0) == 0 && e.find(",1,") != std::string::npos; });
        // The middle number tells start from end: "-1,1,256" starts level 0 and "-1,0,256" ends
        // it. The search accepts the start or end of any level, which is enough where a fill
        // delivers one level.
        const auto end = std::find_if(events.begin() + i, events.end(), [](const std::string& e) { return e.rfind("-", 0) == 0 && e.find(",0,") != std::string::npos; });
        EXPECT_NE(start, events.begin() + i) << events[i];
        EXPECT_NE(end, events.end()) << events[i];
    }
    EXPECT_EQ(fixedEvents, fixedExpected);
    // With the fixed events equal, equal totals mean that as many copied-points calls came as
    // expected, so a missing or repeated one is noticed.
    EXPECT_EQ(events.size(), expected.size());
}

class Reader : public ::testing::Test {
protected:
    // Only builds the path and writes nothing, so a test can also use it to name a file that does
    // not exist.
    std::wstring Archive(const std::string& name = "scan.nebu") const { return dir.Path(name); }
    nebu::test::TempDir dir;
};

TEST_F(Reader, ReportsWhatWasWritten) {
    WriteArchive(Archive(), {MakePoints(300, 1), MakePoints(10, 500)});
    NEBUReader reader(Archive(), 1);
    EXPECT_EQ(reader.GetFileVersion(), 300);
    EXPECT_FALSE(reader.IsHyperLevels());
    EXPECT_EQ(reader.GetSizeofPoint(), 20u);
    EXPECT_EQ(reader.GetPointCount(), 310u);
    EXPECT_EQ(reader.GetBlockCount(), 2u);
    // The result is the highest level index, not a count: 300 points fill level 0 and put 44 in
    // level 1, giving 1. Block 1 has only 10 points and gives 0, as does an empty list.
    EXPECT_EQ(reader.GetFileNumberOfLevels(), 1u);
    EXPECT_EQ(reader.GetListNumberOfLevels({1}), 0u);
    EXPECT_EQ(reader.GetListNumberOfLevels({}), 0u);
    EXPECT_EQ(reader.GetListNumberOfLevels({0, 7}), 1u);  // 7 is not a block
    const auto blocks = reader.GetBlockInfo();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1].blockIndex, 1);
    EXPECT_EQ(blocks[1].pointCount, 10u);
    EXPECT_EQ(blocks[1].boundingBox.minX, 500.0);
    const auto box = reader.GetFileBoundingBox();
    // The x values count up by one from each block's start, so the blocks span 1 to 300 and 500 to
    // 509, and the file's box covers both.
    EXPECT_EQ(box.minX, 1.0);
    EXPECT_EQ(box.maxX, 509.0);
}

// A missing file and a file of another kind must fail with the same message, and neither may stay
// registered.
TEST_F(Reader, MissingAndForeignFilesCannotBeOpened) {
    for (const std::wstring& path : {Archive("missing.nebu"), dir.WriteFile("notes.txt", "just some text, no archive")}) {
        try {
            NEBUReader reader(path, 3);
            ADD_FAILURE() << "opened";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Cannot open file");
        }
    }
    EXPECT_EQ(nebu::test::RegisteredArchives(), 0u);
}

TEST_F(Reader, PointsArriveLevelByLevel) {
    const std::vector<Point> block = MakePoints(1000, 7);
    WriteArchive(Archive(), {block});
    NEBUReader reader(Archive(), 1);

    Transcript first;
    ASSERT_TRUE(reader.RequestPoints({BlockRequest{0, 100, 0}}, first.Points(), first.Start(), first.End()));
    EXPECT_EQ(first.events, (std::vector<std::string>{"start 0", "points 0 0 100", "end 0"}));
    EXPECT_TRUE(SameBytes(first.points[{0, 0}], {block.begin(), block.begin() + 100}));

    // Points 200 to 299 straddle the end of level 0 at 256, so they come as 56 points of level 0
    // and 44 of level 1, each between its own start and end.
    Transcript second;
    ASSERT_TRUE(reader.RequestPoints({BlockRequest{0, 100, 200}}, second.Points(), second.Start(), second.End()));
    EXPECT_EQ(second.events, (std::vector<std::string>{"start 0", "points 0 200 56", "end 0", "start 1",
                                                       "points 0 256 44", "end 1"}));
    EXPECT_TRUE(SameBytes(second.points[{0, 256}], {block.begin() + 256, block.begin() + 300}));
}

// The first level of a point request is announced over before the next
// level's read is even started, so a host shows it as soon as it can; later
// levels end while the one after them is read.
TEST_F(Reader, FirstLevelEndsBeforeTheNextLevelIsLoaded) {
    const std::vector<Point> block = MakePoints(1000, 5);
    WriteArchive(Archive(), {block});
    NEBUReader reader(Archive(), 1);
    Transcript transcript;
    reader.SetMessageCallback([&](const std::wstring& line) {
        // The prefix is 28 characters long, so line[28] is the level's digit. One digit is enough
        // for levels 0 to 2.
        if (line.rfind(L"[LOG] Start to load level : ", 0) == 0) transcript.Add("load " + std::to_string(line[28] - L'0'));
    });
    ASSERT_TRUE(reader.RequestPoints({BlockRequest{0, 1000, 0}}, [](int, std::int64_t, std::int64_t, Point*) {},
                                     transcript.Start(), transcript.End()));
    // "end 0" stands before "load 1", whereas "end 1" comes only after "load 2".
    EXPECT_EQ(transcript.events, (std::vector<std::string>{"load 0", "start 0", "end 0", "load 1", "start 1", "load 2",
                                                           "end 1", "start 2", "end 2"}));
}

TEST_F(Reader, FillBufferDeliversOneLevelAndReadsTheNextAhead) {
    const std::vector<Point> block = MakePoints(1000, 3);
    WriteArchive(Archive(), {block});
    NEBUReader reader(Archive(), 1);
    std::vector<Point> destination(300);

    Transcript first;
    // Although 300 points are asked for, one call delivers only the 256 of level 0. It then reads
    // all 512 points of level 1 ahead, which the events "0,1,0" and "0,1,512" show.
    ASSERT_TRUE(reader.FillBuffer({FillBlockRequest{0, 300, 0, destination.data()}}, first.Fill()));
    ExpectFillSequence(first.events, {"0,0,0", "0,0,256", "-1,1,256", "1,0,256", "0,1,0", "0,1,512", "-1,0,256"});
    EXPECT_TRUE(SameBytes({destination.begin(), destination.begin() + 256}, {block.begin(), block.begin() + 256}));

    std::vector<std::wstring> log;
    // Set only after the first fill, so the log holds the second fill's lines alone.
    reader.SetMessageCallback([&](const std::wstring& line) { log.push_back(line); });
    Transcript second;
    // The caller asks for the remaining 44 points itself, from point 256 on. Level 1 now comes
    // from the cache, as the log shows, and level 2 is read ahead at its full 1024 although the
    // block has only 232 points there.
    ASSERT_TRUE(reader.FillBuffer({FillBlockRequest{0, 44, 256, destination.data() + 256}}, second.Fill()));
    ExpectFillSequence(second.events, {"0,1,0", "0,1,512", "-2,1,512", "1,256,44", "0,2,0", "0,2,1024", "-2,0,512"});
    EXPECT_EQ(log, (std::vector<std::wstring>{L"[LOG] Start to load level : 1\n", L"[LOG] End of level (cache) : 1\n",
                                              L"[LOG] Start to load level : 2\n", L"[LOG] End of read level : 2\n"}));
    EXPECT_TRUE(SameBytes(destination, {block.begin(), block.begin() + 300}));
}

TEST_F(Reader, ReadFullBlockCopiesTheWholeStretchWhateverRanBefore) {
    const std::vector<Point> block = MakePoints(5000, 9);
    WriteArchive(Archive(), {block, MakePoints(10)});
    NEBUReader reader(Archive(), 1);
    std::vector<Point> scratch(300);
    // Leaves levels loaded by a fill, so the block read below starts from a used reader rather
    // than a new one.
    ASSERT_TRUE(reader.FillBuffer({FillBlockRequest{0, 300, 0, scratch.data()}}, {}));

    std::vector<Point> copy(4000);
    // 4000 points from point 1000 end exactly at the block's 5000. One more is refused, not cut
    // short as in a point request, and so are the block index just past the last one and a
    // negative index.
    ASSERT_TRUE(reader.ReadFullBlock(0, copy.data(), 4000, 1000));
    EXPECT_TRUE(SameBytes(copy, {block.begin() + 1000, block.end()}));
    EXPECT_FALSE(reader.ReadFullBlock(0, copy.data(), 4001, 1000));
    EXPECT_FALSE(reader.ReadFullBlock(2, copy.data(), 1, 0));
    EXPECT_FALSE(reader.ReadFullBlock(-1, copy.data(), 1, 0));
}

TEST_F(Reader, OverlongRequestsGetEveryPointFromTheirFirstOn) {
    const std::vector<Point> block = MakePoints(1000, 2);
    WriteArchive(Archive(), {block});
    NEBUReader reader(Archive(), 1);
    Transcript transcript;
    // The request is cut to the 300 points that exist from 700 on: 68 up to the end of level 1 at
    // 768, then 232 of level 2. Each part is stored under its own first point.
    ASSERT_TRUE(reader.RequestPoints({BlockRequest{0, 1000000, 700}}, transcript.Points()));
    EXPECT_TRUE(SameBytes(transcript.points[{0, 768}], {block.begin() + 768, block.end()}));
    EXPECT_TRUE(SameBytes(transcript.points[{0, 700}], {block.begin() + 700, block.begin() + 768}));
}

TEST_F(Reader, OnlyTheFirstRequestOfABlockAndNoEmptyOneIsServed) {
    WriteArchive(Archive(), {MakePoints(300), MakePoints(300)});
    NEBUReader reader(Archive(), 1);
    Transcript transcript;
    // The repeated request for block 0, the empty one for block 1 and the one for block 5, which
    // does not exist, are dropped without making the call fail.
    ASSERT_TRUE(reader.RequestPoints({BlockRequest{0, 10, 0}, BlockRequest{0, 10, 50}, BlockRequest{1, 0, 0},
                                      BlockRequest{5, 10, 0}},
                                     transcript.Points(), transcript.Start(), transcript.End()));
    EXPECT_EQ(transcript.events, (std::vector<std::string>{"start 0", "points 0 0 10", "end 0"}));
}

// One callback throws a standard exception and another a plain int, so the reader must catch any
// type. The last request shows that it still works afterwards: 300 points arrive as two stretches,
// one per level.
TEST_F(Reader, CallbackExceptionsBecomeFalse) {
    WriteArchive(Archive(), {MakePoints(300)});
    NEBUReader reader(Archive(), 1);
    EXPECT_FALSE(reader.RequestPoints({BlockRequest{0, 300, 0}},
                                      [](int, std::int64_t, std::int64_t, Point*) { throw std::runtime_error("host"); }));
    EXPECT_FALSE(reader.RequestPoints({BlockRequest{0, 300, 0}}, [](int, std::int64_t, std::int64_t, Point*) {},
                                      [](unsigned) { throw 7; }, {}));
    Transcript after;
    EXPECT_TRUE(reader.RequestPoints({BlockRequest{0, 300, 0}}, after.Points()));
    EXPECT_EQ(after.points.size(), 2u);
}

// Both readers use key 1 on the same path but read different blocks in alternation. The second
// reader's fill falls between the first reader's level 0 and level 1, so whatever was read ahead
// for block 0 must not be mixed up with block 1. Later rounds begin with what the other reader
// left behind.
TEST_F(Reader, ReadersSharingAKeyAndPathTakeTurnsWithTheirBuffers) {
    const std::vector<Point> a = MakePoints(3000, 1);
    const std::vector<Point> b = MakePoints(3000, 9000);
    WriteArchive(Archive(), {a, b});
    NEBUReader first(Archive(), 1);
    NEBUReader second(Archive(), 1);
    std::vector<Point> fromFirst(1000);
    std::vector<Point> fromSecond(1000);
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(first.FillBuffer({FillBlockRequest{0, 256, 0, fromFirst.data()}}, {}));
        ASSERT_TRUE(second.FillBuffer({FillBlockRequest{1, 256, 0, fromSecond.data()}}, {}));
        // Asks for exactly level 1, points 256 to 767, after the other reader has had its turn.
        ASSERT_TRUE(first.FillBuffer({FillBlockRequest{0, 512, 256, fromFirst.data() + 256}}, {}));
        ASSERT_TRUE(second.ReadFullBlock(1, fromSecond.data() + 256, 744, 256));
    }
    EXPECT_TRUE(SameBytes({fromFirst.begin(), fromFirst.begin() + 768}, {a.begin(), a.begin() + 768}));
    EXPECT_TRUE(SameBytes(fromSecond, {b.begin(), b.begin() + 1000}));
}

}  // namespace
