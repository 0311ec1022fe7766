// FillBuffer with the level read ahead for the next call put straight into
// the host's memory: whatever the host does between calls (moves its
// requests on, asks for the rest in fresh memory, makes another request and
// reuses its memory meanwhile, takes a level in parts), every point reported
// is the archive's, no
// byte beside a destination is touched, and a cut archive reports nothing it
// did not read.
#include <nebuapi/nebuapi.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "format/archive_layout.h"
#include "support/archive_image.h"
#include "support/archive_writing.h"
#include "support/failures.h"
#include "support/temp_dir.h"

namespace {

using nebu::Point;
using nebu::test::Failures;
using nebu::test::MakePoints;
using nebuapi::BlockRequest;
using nebuapi::FillBlockRequest;
using nebuapi::NEBUReader;

constexpr std::size_t kGuardPoints = 64;
constexpr unsigned char kGuardByte = 0xA5;

// Room for `count` points with guard points either side, all guard bytes.
std::vector<Point> Guarded(std::size_t count) {
    std::vector<Point> memory(count + 2 * kGuardPoints);
    std::memset(static_cast<void*>(memory.data()), kGuardByte, memory.size() * sizeof(Point));
    return memory;
}

bool AllGuardBytes(const Point* points, std::size_t count) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(points);
    for (std::size_t i = 0; i < count * sizeof(Point); ++i) {
        if (bytes[i] != kGuardByte) return false;
    }
    return true;
}

bool GuardsIntact(const std::vector<Point>& memory) {
    return AllGuardBytes(memory.data(), kGuardPoints) &&
           AllGuardBytes(memory.data() + memory.size() - kGuardPoints, kGuardPoints);
}

// What the host does between two fill calls.
enum class Between {
    kMovesOn,             // requests moved on by what was reported, in the same memory
    kAsksInFreshMemory,   // the rest asked for in memory of its own each call
    kRequestsAndReuses,   // another request, and the memory not yet reported reused
};

// One block's stretch, filled call by call into guarded memory.
struct HostFill {
    int block = 0;
    std::size_t first = 0;
    std::size_t count = 0;
    std::vector<Point> memory;   // the stretch's final place, guarded
    std::vector<Point> scratch;  // where this call puts it, with kAsksInFreshMemory
    std::vector<std::vector<Point>> earlier;  // the memory of the calls before, kept
    std::size_t received = 0;
};

class ReaderFillInPlace : public ::testing::Test {
protected:
    void SetUp() override {
        // Runs from level 3 on are long enough to be read in place; level 5 of
        // the first block is short, the third block ends in level 1.
        for (const std::size_t size : {std::size_t{9000}, std::size_t{20000}, std::size_t{300}, std::size_t{5000}}) {
            blocks.push_back(MakePoints(size, 100000.0f * static_cast<float>(blocks.size())));
        }
        nebu::test::WriteArchive(path, blocks);
    }

    std::vector<HostFill> Stretches(const std::vector<std::vector<std::size_t>>& stretches) const {
        std::vector<HostFill> fills;
        for (const std::vector<std::size_t>& s : stretches) {
            HostFill fill;
            fill.block = static_cast<int>(s[0]);
            fill.first = s[1];
            fill.count = s.size() > 2 ? s[2] : blocks[s[0]].size() - s[1];
            fill.memory = Guarded(fill.count);
            fills.push_back(std::move(fill));
        }
        return fills;
    }

    // Calls FillBuffer until every stretch is filled or a call fails (then
    // false), checking each call's reports against the archive's points.
    bool FillAll(NEBUReader& reader, std::vector<HostFill>& fills, Between between, const std::string& what) {
        for (int call = 0; call < 32; ++call) {
            std::vector<FillBlockRequest> requests;
            std::vector<HostFill*> asked;
            for (HostFill& fill : fills) {
                if (fill.received == fill.count) continue;
                const std::size_t left = fill.count - fill.received;
                Point* destination = fill.memory.data() + kGuardPoints + fill.received;
                if (between == Between::kAsksInFreshMemory) {
                    // The last call's memory, its points taken, holds other
                    // things now.
                    if (!fill.scratch.empty()) {
                        std::memset(static_cast<void*>(fill.scratch.data()), kGuardByte, fill.scratch.size() * sizeof(Point));
                    }
                    std::vector<Point> fresh = Guarded(left);
                    fill.scratch.swap(fresh);
                    destination = fill.scratch.data() + kGuardPoints;
                    fill.earlier.push_back(std::move(fresh));
                }
                requests.push_back({fill.block, static_cast<std::int64_t>(left),
                                    static_cast<std::int64_t>(fill.first + fill.received), destination});
                asked.push_back(&fill);
            }
            if (requests.empty()) return true;
            std::mutex mutex;
            std::vector<std::vector<std::int64_t>> reports(blocks.size());
            const bool served = reader.FillBuffer(requests, [&](int code, std::int64_t first, std::int64_t count) {
                if (code < 1) return;
                std::lock_guard<std::mutex> lock(mutex);
                const auto block = static_cast<std::size_t>(code - 1);
                if (block >= blocks.size()) {
                    failures.Add(what + ": a report of block " + std::to_string(code - 1));
                    return;
                }
                reports[block].push_back(first);
                reports[block].push_back(count);
            });
            for (std::size_t i = 0; i < asked.size(); ++i) {
                HostFill& fill = *asked[i];
                const std::vector<std::int64_t>& report = reports[static_cast<std::size_t>(fill.block)];
                const std::string where = what + ", call " + std::to_string(call) + ", block " + std::to_string(fill.block);
                if (report.empty()) continue;
                const std::size_t count = static_cast<std::size_t>(report[1]);
                if (report.size() != 2 || static_cast<std::size_t>(report[0]) != fill.first + fill.received ||
                    count > fill.count - fill.received) {
                    failures.Add(where + ": reported beyond the request");
                    continue;
                }
                const Point* arrived = requests[i].destination;
                if (std::memcmp(arrived, blocks[fill.block].data() + fill.first + fill.received, count * sizeof(Point)) != 0) {
                    failures.Add(where + ": points not as written");
                }
                if (between == Between::kAsksInFreshMemory) {
                    if (!GuardsIntact(fill.scratch)) failures.Add(where + ": a guard of the fresh memory touched");
                    std::memcpy(static_cast<void*>(fill.memory.data() + kGuardPoints + fill.received), arrived,
                                count * sizeof(Point));
                }
                fill.received += count;
            }
            if (!served) return false;
            if (between == Between::kRequestsAndReuses) {
                // One level of another block, read into the other buffer.
                EXPECT_TRUE(reader.RequestPoints({BlockRequest{2, 10, 0}}, [](int, std::int64_t, std::int64_t, Point*) {}));
                for (HostFill& fill : fills) {
                    std::memset(static_cast<void*>(fill.memory.data() + kGuardPoints + fill.received), kGuardByte,
                                (fill.count - fill.received) * sizeof(Point));
                }
            }
        }
        failures.Add(what + ": never filled");
        return false;
    }

    nebu::test::TempDir dir;
    std::wstring path = dir.Path("fill.nebu");
    std::vector<std::vector<Point>> blocks;
    Failures failures;
};

TEST_F(ReaderFillInPlace, EveryHostGetsTheArchivesBytesAndNothingBeside) {
    struct Case {
        std::string name;
        std::vector<std::vector<std::size_t>> stretches;  // block, first[, count]
    };
    const Case cases[] = {
        {"whole blocks", {{0, 0}, {1, 0}, {2, 0}, {3, 0}}},
        // Runs wanted in part go through the buffer beside runs in place.
        {"parts", {{0, 100, 8000}, {1, 0}, {3, 3840}, {2, 256, 40}}},
        // Level 3 is read whole, the run of the block left out into the buffer.
        {"a block left out", {{0, 0}, {1, 0}}},
    };
    for (const Between between : {Between::kMovesOn, Between::kAsksInFreshMemory, Between::kRequestsAndReuses}) {
        NEBUReader reader(path, 1);
        for (const Case& c : cases) {
            const std::string what = c.name + " (host " + std::to_string(static_cast<int>(between)) + ")";
            std::vector<HostFill> fills = Stretches(c.stretches);
            EXPECT_TRUE(FillAll(reader, fills, between, what)) << what;
            for (const HostFill& fill : fills) {
                EXPECT_EQ(std::memcmp(fill.memory.data() + kGuardPoints, blocks[fill.block].data() + fill.first,
                                      fill.count * sizeof(Point)),
                          0)
                    << what << ": block " << fill.block;
                EXPECT_TRUE(GuardsIntact(fill.memory)) << what << ": block " << fill.block;
            }
        }
    }
    EXPECT_EQ(failures.Summary(), "");
}

TEST_F(ReaderFillInPlace, PointsReadAheadInPlaceServeTheNextCallOnly) {
    NEBUReader reader(path, 1);
    const std::vector<Point>& block = blocks[1];
    std::vector<Point> memory = Guarded(block.size());
    Point* const start = memory.data() + kGuardPoints;
    // Calls for `count` points from `first`, into their place; the count served.
    auto fill = [&](std::size_t first, std::size_t count) {
        std::int64_t served = 0;
        EXPECT_TRUE(reader.FillBuffer({FillBlockRequest{1, static_cast<std::int64_t>(count), static_cast<std::int64_t>(first), start + first}},
                                      [&](int code, std::int64_t, std::int64_t b) {
                                          if (code == 2) served += b;
                                      }));
        return static_cast<std::size_t>(served);
    };
    // Levels 0 to 2, the last of these calls reading level 3 ahead.
    std::size_t next = 0;
    for (int call = 0; call < 3; ++call) next += fill(next, block.size() - next);
    ASSERT_EQ(next, nebu::PointsBelowLevel(3));
    // Part of level 3, then the rest, its memory reused by the host between.
    const std::size_t part = 1000;
    ASSERT_EQ(fill(next, part), part);
    std::memset(static_cast<void*>(start + next + part), kGuardByte, (block.size() - next - part) * sizeof(Point));
    next += part;
    const std::size_t rest = nebu::PointsBelowLevel(4) - next;
    ASSERT_EQ(fill(next, block.size() - next), rest);
    EXPECT_EQ(std::memcmp(start, block.data(), (next + rest) * sizeof(Point)), 0);
    EXPECT_TRUE(GuardsIntact(memory));
}

TEST_F(ReaderFillInPlace, ACutArchiveReportsOnlyWhatItRead) {
    if (NEBUAPI_TESTS_ON_WINDOWS) GTEST_SKIP() << "an archive open for reading cannot be cut short there";
    NEBUReader reader(path, 1);
    const auto file = std::filesystem::path(path);
    // Within level 5: levels up to 4 come, the read ahead of 5 fails.
    std::filesystem::resize_file(file, std::filesystem::file_size(file) * 7 / 10);
    for (const Between between : {Between::kMovesOn, Between::kAsksInFreshMemory}) {
        std::vector<HostFill> fills = Stretches({{0, 0}, {1, 0}, {3, 0}});
        EXPECT_FALSE(FillAll(reader, fills, between, "cut"));
        for (const HostFill& fill : fills) EXPECT_TRUE(GuardsIntact(fill.memory)) << "block " << fill.block;
        // The block reaching level 6 got its first levels, not all of them.
        EXPECT_GT(fills[1].received, 0u);
        EXPECT_LT(fills[1].received, fills[1].count);
        // Asked again, the cut levels fail again and report nothing more.
        std::vector<HostFill> again = fills;
        EXPECT_FALSE(FillAll(reader, again, between, "cut, asked again"));
        for (std::size_t i = 0; i < fills.size(); ++i) EXPECT_EQ(again[i].received, fills[i].received);
    }
    EXPECT_EQ(failures.Summary(), "");
}

}  // namespace
