// Levels read in parallel ranges and delivered range by range: whatever the
// ranges, every requested point comes exactly once and as written, each
// within its own level's start and end, levels in order; a cancel, a
// throwing callback or a failing read leave no point twice and no level end
// for a level not wholly delivered.
#include <nebuapi/nebuapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "format/archive_layout.h"
#include "reader/level_range.h"
#include "reader/reader_settings.h"
#include "support/archive_image.h"
#include "support/archive_writing.h"
#include "support/temp_dir.h"

namespace {

using nebu::Point;
using nebu::test::MakePoints;
using nebuapi::BlockRequest;
using nebuapi::FillBlockRequest;
using nebuapi::NEBUReader;

using Blocks = std::vector<std::vector<Point>>;

// The level of a block's point `index`.
std::uint32_t LevelOf(std::uint64_t index) {
    // Climbs from level 0 until the points below the next level exceed the index: 255 stays in
    // level 0, while 256 moves on to level 1 because 256 points lie below that. The index is
    // unsigned, so callers must sort out negative positions first, as Points() does with its
    // bounds test.
    std::uint32_t level = 0;
    while (nebu::PointsBelowLevel(level + 1) <= index) ++level;
    return level;
}

// What a request delivered, checked as it arrives.
class Delivery {
public:
    // Only a reference to the blocks is kept, so they must outlive the delivery. Each point gets
    // its own counter, starting at zero, which is how a missing point and a repeated one are told
    // apart later.
    explicit Delivery(const Blocks& blocks) : blocks(blocks), counts(blocks.size()) {
        for (std::size_t b = 0; b < blocks.size(); ++b) counts[b].assign(blocks[b].size(), 0);
    }

    // The returned callback captures this, as those of Start() and End() do, so the delivery must
    // stay in place until the request has returned. Problems are collected as text in faults
    // rather than asserted here, and the test looks at them after the request.
    NEBUReader::PointsCallback Points() {
        return [this](int block, std::int64_t first, std::int64_t count, Point* points) {
            // One mutex serves all three callbacks: a stretch of points is judged against open and
            // openLevel, which Start() and End() change.
            std::lock_guard<std::mutex> lock(mutex);
            // The order of the tests matters: the block number is checked before it indexes
            // blocks, and the whole stretch before memcmp reads it. A stretch that fails is not
            // counted, so its points also show up as missing.
            const bool inside = block >= 0 && static_cast<std::size_t>(block) < blocks.size() && first >= 0 &&
                                count > 0 && first + count <= static_cast<std::int64_t>(blocks[block].size());
            if (!inside || std::memcmp(points, blocks[block].data() + first, count * sizeof(Point)) != 0) {
                faults.push_back("wrong points for block " + std::to_string(block) + " from " + std::to_string(first));
                return;
            }
            // Inside the frame of the one level holding the whole stretch.
            const std::uint32_t level = LevelOf(static_cast<std::uint64_t>(first));
            // LevelOf never falls as the index rises, so testing both ends covers the stretch. Two
            // points from 255 would reach from level 0 into level 1 and be a fault. The points are
            // still counted, which keeps a framing fault apart from a lost point.
            if (!open || openLevel != level || LevelOf(static_cast<std::uint64_t>(first + count - 1)) != level) {
                faults.push_back("points of level " + std::to_string(level) + " outside its frame");
            }
            for (std::int64_t i = first; i < first + count; ++i) ++counts[block][i];
        };
    }
    NEBUReader::LevelCallback Start() {
        return [this](unsigned level) {
            std::lock_guard<std::mutex> lock(mutex);
            // Levels must rise strictly and may not nest. The started flag is needed for the first
            // one: openLevel begins at 0, so without it a first start of level 0 would look like a
            // repeat.
            if (open || (started && level <= openLevel)) faults.push_back("start " + std::to_string(level) + " out of order");
            open = true;
            started = true;
            openLevel = level;
        };
    }
    NEBUReader::LevelCallback End() {
        return [this](unsigned level) {
            std::lock_guard<std::mutex> lock(mutex);
            if (open && level != openLevel) faults.push_back("end " + std::to_string(level) + " inside another level");
            // An end with no start closes a cancelled request: it comes last.
            if (!open && ended) faults.push_back("end " + std::to_string(level) + " after the closing end");
            // Must be set before open is cleared. It becomes true only for an end without a start,
            // so another such end straight after it is a fault, while the end of an opened level
            // leaves it false.
            ended = !open;
            open = false;
            // Closing ends are recorded too, so a cancelled request shows one level more here than
            // it delivered.
            endedLevels.push_back(level);
        };
    }

    // Points of `block` from `first`, `count` of them, came once; the rest of
    // the block came never.
    void ExpectExactly(std::size_t block, std::size_t first, std::size_t count, const std::string& what) const {
        // Stops at the first wrong counter, so a lost range gives one message instead of
        // thousands. A count of 0 expects the whole block untouched. No lock is taken: call it
        // once the request has returned.
        for (std::size_t i = 0; i < counts[block].size(); ++i) {
            const int expected = i >= first && i < first + count ? 1 : 0;
            if (counts[block][i] != expected) {
                ADD_FAILURE() << what << ": block " << block << " point " << i << " came " << counts[block][i] << " times";
                return;
            }
        }
    }

    // True when each block's share of the level came exactly once. A block that ends below the
    // level has no share and cannot make it incomplete: with 257 points, level 1 is the single
    // index 256, and for level 2 the loop starts beyond the end and does not run.
    bool LevelComplete(std::uint32_t level) const {
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            const std::size_t from = nebu::PointsBelowLevel(level);
            const std::size_t to = std::min<std::size_t>(blocks[b].size(), nebu::PointsBelowLevel(level + 1));
            for (std::size_t i = from; i < to; ++i) {
                if (counts[b][i] != 1) return false;
            }
        }
        return true;
    }

    const Blocks& blocks;
    std::mutex mutex;
    // Indexed by block, then by point within the block.
    std::vector<std::vector<int>> counts;
    std::vector<std::string> faults;
    std::vector<unsigned> endedLevels;
    bool open = false;
    bool started = false;
    bool ended = false;
    // Keeps its value after the level ends, because the next start is compared with it.
    unsigned openLevel = 0;
};

class LevelRanges : public ::testing::Test {
protected:
    // The range limit is shared by the whole process, so each test puts back what it found.
    // TearDown also runs after a failed ASSERT, which keeps a tiny limit from leaking into later
    // tests.
    void SetUp() override { saved = nebu::MaxReadRangeBytes().load(); }
    void TearDown() override { nebu::MaxReadRangeBytes() = saved; }

    // Blocks reaching level 4, with single-point levels (257 points end in a
    // level of one, a block of one point is one) and uneven last levels.
    static Blocks MixedBlocks() {
        // With 3840 points below level 4, the blocks of 5000 and 4100 points have 1160 and 260
        // points in it. The block of 3001 ends in level 3 and the one of 700 in level 1, so the
        // number of blocks taking part shrinks as the levels rise.
        return {MakePoints(5000, 0), MakePoints(257, 10000), MakePoints(1, 20000), MakePoints(3001, 30000),
                MakePoints(700, 40000), MakePoints(4100, 50000)};
    }

    std::uint64_t saved = 0;
    nebu::test::TempDir dir;
};

// Levels of 256, 256, 512 and 1024 points reach 256, 512, 1024 and 2048
// points: each stretch needs the levels from the one its first point lies
// in to the one its last point lies in, one past the last when it runs on.
TEST(LevelRange, StretchesNeedTheLevelsTheirFirstAndLastPointsLieIn) {
    std::vector<nebu::LevelRecord> levels(4);
    const std::uint32_t capacities[] = {256, 256, 512, 1024};
    for (std::size_t l = 0; l < levels.size(); ++l) levels[l].capacity = capacities[l];
    // Lies outside the levels 0 to 4 that can result, so finding it afterwards shows that the
    // request's own levels were not written.
    constexpr std::uint32_t kUntouched = 99;
    struct Case {
        std::int64_t first;
        std::int64_t count;
        std::uint32_t minLevel;
        std::uint32_t maxLevel;
    };
    // Worked example: 514 points from 511 are the indexes 511 to 1024, the last point of level 1
    // and the first of level 3, hence 1 to 3. A start of -5 with 10 points reaches index 4 and
    // stays in level 0.
    const std::vector<Case> cases = {
        {0, 1, 0, 0},        {255, 1, 0, 0},     {255, 2, 0, 1},      {256, 256, 1, 1},
        {511, 514, 1, 3},    {1000, 1048, 2, 3}, {2047, 5000, 3, 4},  {2048, 1, 4, 4},
        {-5, 10, 0, 0},      {0, 2048, 0, 3},    {0, 2049, 0, 4},
        {3072, 1, kUntouched, kUntouched},  // past every level
        {10, 0, kUntouched, kUntouched},    // nothing left
    };
    for (const Case& c : cases) {
        std::vector<nebu::InternalRequest> requests(1);
        requests[0].firstPoint.Store(c.first);
        requests[0].remaining.Store(c.count);
        requests[0].minLevel = kUntouched;
        requests[0].maxLevel = kUntouched;
        std::uint32_t first = 0;
        std::uint32_t last = 0;
        nebu::ComputeLevelRange(levels, requests, first, last);
        const std::string where = "from " + std::to_string(c.first) + " count " + std::to_string(c.count);
        EXPECT_EQ(requests[0].minLevel, c.minLevel) << where;
        EXPECT_EQ(requests[0].maxLevel, c.maxLevel) << where;
        const bool needed = c.minLevel != kUntouched;
        // With a single request the overall range equals that request's range. When nothing is
        // needed, first is the number of levels and last is 0: first above last means an empty
        // range.
        EXPECT_EQ(first, needed ? c.minLevel : 4u) << where;
        EXPECT_EQ(last, needed ? c.maxLevel : 0u) << where;
    }
}

TEST_F(LevelRanges, EveryPointComesOnceWithinItsLevelWhateverTheRanges) {
    const Blocks blocks = MixedBlocks();
    nebu::test::WriteArchive(dir.Path("mixed.nebu"), blocks);
    struct Stretch {
        int block;
        std::size_t first;
        std::size_t count;
    };
    struct Case {
        std::string name;
        std::vector<Stretch> stretches;
    };
    std::vector<Stretch> everything;
    for (std::size_t b = 0; b < blocks.size(); ++b) everything.push_back({static_cast<int>(b), 0, blocks[b].size()});
    // The stretches take in the edges: block 0 starts and stops inside levels, block 4 asks for
    // exactly level 0, and block 5 asks for indexes 3839 and 3840, the last point of level 3 and
    // the first of level 4. Block 1 is left out and must stay untouched.
    const Case cases[] = {
        {"every point", everything},
        // Some blocks only, so that levels are read run by run with gaps.
        {"stretches", {{0, 100, 3000}, {2, 0, 1}, {3, 2500, 10}, {4, 0, 256}, {5, 3839, 2}}},
        {"one block past level 0", {{1, 256, 1}}},
    };
    // One point per range (every run alone), a few runs per range with an
    // uneven last one, and a range per level.
    for (const std::uint64_t rangeBytes : {std::uint64_t{20}, std::uint64_t{20 * 600}, std::uint64_t{1} << 30}) {
        nebu::MaxReadRangeBytes() = rangeBytes;
        // One reader serves the three cases in turn, so a request must also work after the ones
        // before it. The delivery is new for each case, since its counters and last level would
        // carry over.
        NEBUReader reader(dir.Path("mixed.nebu"), 1);
        for (const Case& c : cases) {
            const std::string what = c.name + " in ranges of " + std::to_string(rangeBytes);
            Delivery delivery(blocks);
            std::vector<BlockRequest> requests;
            for (const Stretch& s : c.stretches) {
                // A BlockRequest takes the count before the first point, the reverse of Stretch.
                requests.push_back({s.block, static_cast<std::int64_t>(s.count), static_cast<std::int64_t>(s.first)});
            }
            ASSERT_TRUE(reader.RequestPoints(requests, delivery.Points(), delivery.Start(), delivery.End())) << what;
            // The message is evaluated only when the check fails, so front() is not called on an
            // empty list.
            EXPECT_TRUE(delivery.faults.empty()) << what << ": " << delivery.faults.front();
            for (std::size_t b = 0; b < blocks.size(); ++b) {
                // Finds one stretch per block, so a case may name each block only once; a second
                // stretch would be reported as points that should not have come.
                const auto s = std::find_if(c.stretches.begin(), c.stretches.end(), [b](const Stretch& x) { return x.block == static_cast<int>(b); });
                if (s == c.stretches.end()) {
                    delivery.ExpectExactly(b, 0, 0, what);
                } else {
                    delivery.ExpectExactly(b, s->first, s->count, what);
                }
            }
        }
    }
}

TEST_F(LevelRanges, HyperLevelArchivesComeWholeInSmallRanges) {
    const std::vector<Point> points = MakePoints(9999, 7);
    nebu::test::WriteHyperLevelArchive(dir.Path("hyper.nebu"), points, 6);
    // A hundred points to a range, so even level 0 with its 256 points takes more than one.
    nebu::MaxReadRangeBytes() = 20 * 100;
    NEBUReader reader(dir.Path("hyper.nebu"), 1);
    const Blocks blocks{points};
    Delivery delivery(blocks);
    ASSERT_TRUE(reader.RequestPoints({BlockRequest{0, static_cast<std::int64_t>(blocks[0].size()), 0}}, delivery.Points(),
                                     delivery.Start(), delivery.End()));
    EXPECT_TRUE(delivery.faults.empty()) << delivery.faults.front();
    delivery.ExpectExactly(0, 0, blocks[0].size(), "hyper-level");
    // 7936 points lie below level 5, so 9999 points end inside it. The exact list also rules out
    // an extra closing end on a request that ran to completion.
    EXPECT_EQ(delivery.endedLevels, (std::vector<unsigned>{0, 1, 2, 3, 4, 5}));
}

TEST_F(LevelRanges, ACancelInsideALevelStillDeliversAllOfIt) {
    const Blocks blocks{MakePoints(8000, 0), MakePoints(8000, 100000), MakePoints(6000, 200000)};
    nebu::test::WriteArchive(dir.Path("cancel.nebu"), blocks);
    nebu::MaxReadRangeBytes() = 20 * 64;
    NEBUReader reader(dir.Path("cancel.nebu"), 1);
    Delivery delivery(blocks);
    // The delivery's own callback is wrapped, so the stretch that triggers the cancel is still
    // checked and counted like the others.
    const auto points = delivery.Points();
    // Level 2 holds 3 x 1024 points, read in dozens of ranges: the cancel
    // comes with its first stretch, while most of it is still to come.
    std::atomic<bool> cancelled{false};
    std::vector<BlockRequest> requests;
    for (std::size_t b = 0; b < blocks.size(); ++b) requests.push_back({static_cast<int>(b), static_cast<std::int64_t>(blocks[b].size()), 0});
    // A cancelled request still returns true; what tells it apart is the points that did not come
    // and the closing end.
    ASSERT_TRUE(reader.RequestPoints(
        requests,
        [&](int block, std::int64_t first, std::int64_t count, Point* data) {
            // The exchange lets only the first stretch of level 2 cancel, even if several arrive
            // at once. The call is made before the delivery takes its mutex.
            if (LevelOf(static_cast<std::uint64_t>(first)) == 2 && !cancelled.exchange(true)) reader.CancelRequests();
            points(block, first, count, data);
        },
        delivery.Start(), delivery.End()));
    EXPECT_TRUE(delivery.faults.empty()) << delivery.faults.front();
    // Levels 0 to 2 are 256 + 512 + 1024 = 1792 points per block. Fewer would mean level 2 was cut
    // short, more that level 3 was delivered after the cancel.
    for (std::size_t b = 0; b < blocks.size(); ++b) delivery.ExpectExactly(b, 0, nebu::PointsBelowLevel(3), "cancelled");
    // Level 3 was read, not delivered: its end closes the request.
    EXPECT_EQ(delivery.endedLevels, (std::vector<unsigned>{0, 1, 2, 3}));
}

TEST_F(LevelRanges, FillRequestsReportEachBlockOncePerCall) {
    const Blocks blocks = MixedBlocks();
    nebu::test::WriteArchive(dir.Path("fill.nebu"), blocks);
    nebu::MaxReadRangeBytes() = 20 * 300;
    NEBUReader reader(dir.Path("fill.nebu"), 1);
    // The requests point into these buffers, so they get their full size before the first call and
    // are not resized afterwards. next holds how many points of each block have already been
    // filled.
    Blocks filled(blocks.size());
    std::vector<std::size_t> next(blocks.size(), 0);
    for (std::size_t b = 0; b < blocks.size(); ++b) filled[b].resize(blocks[b].size());
    int calls = 0;
    // The bound ends the test if calls stop making progress.
    for (; calls < 20; ++calls) {
        std::vector<FillBlockRequest> requests;
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            if (next[b] < blocks[b].size()) {
                // Asks for the whole rest of the block, though a call brings only one level. The
                // 5000-point block advances from 0 to 256, 768, 1792, 3840 and 5000; the one-point
                // block drops out after the first call.
                requests.push_back({static_cast<int>(b), static_cast<std::int64_t>(blocks[b].size() - next[b]),
                                    static_cast<std::int64_t>(next[b]), filled[b].data() + next[b]});
            }
        }
        if (requests.empty()) break;
        std::mutex mutex;
        std::vector<int> reports(blocks.size(), 0);
        std::vector<std::size_t> arrived(blocks.size(), 0);
        ASSERT_TRUE(reader.FillBuffer(requests, [&](int code, std::int64_t first, std::int64_t count) {
            // A block is reported as its number plus one, so block 0 arrives as code 1. Smaller
            // codes name no block and are skipped.
            if (code < 1) return;
            std::lock_guard<std::mutex> lock(mutex);
            const auto b = static_cast<std::size_t>(code - 1);
            ASSERT_LT(b, blocks.size());
            // next moves only after FillBuffer has returned, so each report of a call is compared
            // with the start that was requested.
            EXPECT_EQ(static_cast<std::size_t>(first), next[b]) << "block " << b;
            ++reports[b];
            arrived[b] += static_cast<std::size_t>(count);
        }));
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            // Levels above the first hold more than the 300 points of a range, so a report for
            // each range would show up here as a count above one.
            EXPECT_LE(reports[b], 1) << "block " << b << " in call " << calls;
            next[b] += arrived[b];
        }
    }
    EXPECT_EQ(calls, 5);  // levels 0 to 4, one per call
    for (std::size_t b = 0; b < blocks.size(); ++b) EXPECT_TRUE(nebu::test::SameBytes(filled[b], blocks[b])) << b;
}

TEST_F(LevelRanges, AThrowingCallbackFailsTheRequestAndTheNextOneIsWhole) {
    const Blocks blocks = MixedBlocks();
    nebu::test::WriteArchive(dir.Path("throw.nebu"), blocks);
    nebu::MaxReadRangeBytes() = 20 * 50;
    NEBUReader reader(dir.Path("throw.nebu"), 1);
    std::vector<BlockRequest> requests;
    for (std::size_t b = 0; b < blocks.size(); ++b) requests.push_back({static_cast<int>(b), static_cast<std::int64_t>(blocks[b].size()), 0});
    std::atomic<int> levelEnds{0};
    // The exception does not leave RequestPoints; it turns into a false result. Block 3 has 3001
    // points, so it does have a stretch in level 2 to throw from.
    EXPECT_FALSE(reader.RequestPoints(
        requests,
        [](int block, std::int64_t first, std::int64_t, Point*) {
            if (block == 3 && LevelOf(static_cast<std::uint64_t>(first)) == 2) throw std::runtime_error("host");
        },
        {}, [&](unsigned level) { if (level >= 2) ++levelEnds; }));
    EXPECT_EQ(levelEnds.load(), 0);
    // The same reader gets the same requests again: nothing left over from the failed one may be
    // missing, repeated or out of order.
    Delivery delivery(blocks);
    ASSERT_TRUE(reader.RequestPoints(requests, delivery.Points(), delivery.Start(), delivery.End()));
    EXPECT_TRUE(delivery.faults.empty()) << delivery.faults.front();
    for (std::size_t b = 0; b < blocks.size(); ++b) delivery.ExpectExactly(b, 0, blocks[b].size(), "after the throw");
}

TEST_F(LevelRanges, AReadFailingMidLevelFailsTheRequestWithoutThatLevelsEnd) {
    if (NEBUAPI_TESTS_ON_WINDOWS) GTEST_SKIP() << "an archive open for reading cannot be cut short there";
    const Blocks blocks{MakePoints(9000, 0), MakePoints(9000, 100000)};
    nebu::test::WriteArchive(dir.Path("cut.nebu"), blocks);
    nebu::MaxReadRangeBytes() = 20 * 256;
    NEBUReader reader(dir.Path("cut.nebu"), 1);
    // Cut within the levels: the header was read at the open.
    std::filesystem::resize_file(dir.Child("cut.nebu"), std::filesystem::file_size(dir.Child("cut.nebu")) * 3 / 5);
    Delivery delivery(blocks);
    EXPECT_FALSE(reader.RequestPoints({BlockRequest{0, 9000, 0}, BlockRequest{1, 9000, 0}}, delivery.Points(),
                                      delivery.Start(), delivery.End()));
    EXPECT_TRUE(delivery.faults.empty()) << delivery.faults.front();
    // Level 0 must have arrived before the cut was reached; this also guards the back() below.
    ASSERT_FALSE(delivery.endedLevels.empty());
    // Blocks of 9000 points reach level 5, so an end for it would mean that the request had
    // delivered everything.
    EXPECT_LT(delivery.endedLevels.back(), 5u);
    for (const unsigned level : delivery.endedLevels) EXPECT_TRUE(delivery.LevelComplete(level)) << level;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        // Part of the failing level may have been delivered, so a count of 0 or 1 is accepted for
        // each point, but no repeat.
        for (const int count : delivery.counts[b]) ASSERT_LE(count, 1);
    }
}

}  // namespace
