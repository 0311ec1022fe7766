// The scan stream writer: every streamed point's rank, the blocks reported
// before they are written and what the archive then stores, a writer that is
// not closed, and failures of the callback and of the disk.
#include <nebuapi/nebuapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "build/nebu_scanstream_impl.h"
#include "foundation/platform.h"
#include "support/archive_image.h"
#include "support/chosen_threads.h"
#include "support/collapsing_folder.h"
#include "support/eventually.h"
#include "support/recording_platform.h"
#include "support/temp_dir.h"

namespace {

using nebu::Point;
using nebu::test::MakePoints;
using nebuapi::NEBUScanStreamWriter;
using Ranks = std::vector<std::int64_t>;
using Reason = nebuapi::OpenFileError::Reason;

// `count` distinct points in random order; x, from 0 to count - 1 in whole
// numbers, is the longest axis once there are more than 101.
std::vector<Point> Stream(std::size_t count) {
    std::vector<Point> points = MakePoints(count);
    for (std::size_t i = 0; i < count; ++i) {
        points[i].x = static_cast<float>(i);
        points[i].y = static_cast<float>(i % 101);
        points[i].z = static_cast<float>(i % 7);
    }
    std::mt19937 random(7);
    std::shuffle(points.begin(), points.end(), random);
    return points;
}

// The stream cut into calls of the given sizes.
std::vector<std::vector<Point>> Calls(const std::vector<Point>& stream, const std::vector<std::size_t>& sizes) {
    std::vector<std::vector<Point>> calls;
    std::size_t first = 0;
    for (const std::size_t size : sizes) {
        calls.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(first),
                           stream.begin() + static_cast<std::ptrdiff_t>(first + size));
        first += size;
    }
    return calls;
}

// What the block callback was told, in order.
struct Reports {
    std::vector<int> indices;
    std::vector<Ranks> ranks;

    NEBUScanStreamWriter::BlockCallback Callback() {
        return [this](int index, const Ranks& blockRanks) {
            indices.push_back(index);
            ranks.push_back(blockRanks);
        };
    }
    std::vector<std::size_t> Sizes() const {
        std::vector<std::size_t> sizes;
        for (const Ranks& block : ranks) sizes.push_back(block.size());
        return sizes;
    }
};

// The exported writer, whose budget is all of memory, so that it writes only
// at Close; or its implementation with a budget of about 200 points, which
// writes blocks during the adding calls.
enum class Budget { AllMemory, About200Points };

struct Writer {
    std::function<bool(const std::vector<Point>&)> add;
    std::function<bool()> close;
    std::function<std::wstring()> lastError;
};

template <class W>
Writer FaceOf(std::shared_ptr<W> writer) {
    return Writer{[writer](const std::vector<Point>& points) { return writer->AddToPointCloud(points); },
                  [writer] { return writer->Close(); }, [writer] { return writer->LastError(); }};
}

Writer MakeWriter(Budget budget, const std::wstring& path, NEBUScanStreamWriter::BlockCallback callback) {
    if (budget == Budget::AllMemory) return FaceOf(std::make_shared<NEBUScanStreamWriter>(path, std::move(callback)));
    const double fraction = 200.5 * sizeof(Point) / static_cast<double>(nebu::SystemPlatform().TotalPhysicalMemory());
    return FaceOf(std::make_shared<nebuapi::nebu_scanstream_impl>(path, std::move(callback), fraction));
}

// The archive at `path` holds exactly the reported blocks: the i-th report is
// block i, which stores stream[ranks[k]] at position k, bit for bit; and every
// rank of the stream was reported once.
void ExpectArchiveAsReported(const std::wstring& path, const std::vector<Point>& stream, const Reports& reports) {
    nebuapi::NEBUReader reader(path, 1);
    const std::vector<nebuapi::BlockInfo> blocks = reader.GetBlockInfo();
    ASSERT_EQ(blocks.size(), reports.ranks.size());
    std::vector<int> reported(stream.size(), 0);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        ASSERT_EQ(reports.indices[b], static_cast<int>(b));
        const Ranks& ranks = reports.ranks[b];
        ASSERT_EQ(blocks[b].pointCount, ranks.size()) << "block " << b;
        std::vector<Point> stored(ranks.size());
        ASSERT_TRUE(reader.ReadFullBlock(blocks[b].blockIndex, stored.data(), blocks[b].pointCount, 0));
        for (std::size_t k = 0; k < ranks.size(); ++k) {
            ASSERT_GE(ranks[k], 0);
            ASSERT_LT(ranks[k], static_cast<std::int64_t>(stream.size()));
            ++reported[static_cast<std::size_t>(ranks[k])];
            ASSERT_EQ(std::memcmp(&stored[k], &stream[static_cast<std::size_t>(ranks[k])], sizeof(Point)), 0)
                << "block " << b << ", position " << k;
        }
    }
    EXPECT_EQ(std::count(reported.begin(), reported.end(), 1), static_cast<std::ptrdiff_t>(stream.size()))
        << "every rank is reported once";
}

class ScanStreamWriter : public ::testing::Test {
protected:
    std::wstring Archive() const { return dir.Path("scan.nebu"); }

    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Root())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Puts an archive of its own at the path; returns its bytes.
    std::string WriteOldArchive() const {
        nebuapi::NEBULegacyWriter writer(Archive());
        EXPECT_TRUE(writer.AddSpatialBlock(MakePoints(700, -5000.0f), false));
        EXPECT_TRUE(writer.Close());
        return nebu::test::FileBytes(dir.Child("scan.nebu"));
    }

    nebu::test::TempDir dir;
};

TEST_F(ScanStreamWriter, RanksFollowTheStreamAcrossCalls) {
    struct Case {
        std::string name;
        std::vector<std::size_t> calls;
    };
    const Case cases[] = {
        {"2, 0 and 3 points", {2, 0, 3}},
        {"an empty call with nothing buffered", {0, 4}},
        {"511 points", {300, 211}},
    };
    for (const Case& c : cases) {
        std::size_t total = 0;
        for (const std::size_t size : c.calls) total += size;
        const std::vector<Point> stream = Stream(total);
        Reports reports;
        {
            NEBUScanStreamWriter writer(Archive(), reports.Callback());
            for (const auto& call : Calls(stream, c.calls)) EXPECT_TRUE(writer.AddToPointCloud(call)) << c.name;
            EXPECT_TRUE(reports.ranks.empty()) << c.name << ": nothing is written before Close";
            EXPECT_TRUE(writer.Close()) << c.name;
        }
        // Fewer than 512 points: one block, reported once.
        EXPECT_EQ(reports.Sizes(), std::vector<std::size_t>{total}) << c.name;
        ExpectArchiveAsReported(Archive(), stream, reports);
        if (total > 100) {
            EXPECT_FALSE(std::is_sorted(reports.ranks[0].begin(), reports.ranks[0].end())) << c.name << ": shuffled";
        }
    }
}

TEST_F(ScanStreamWriter, AFullLeafSplitsAtTheMedianOfItsLongestAxis) {
    std::vector<Point> stream = Stream(131073);
    // The last point has the largest x, so it joins the upper half.
    std::swap(*std::max_element(stream.begin(), stream.end(), [](const Point& a, const Point& b) { return a.x < b.x; }),
              stream.back());
    Reports reports;
    {
        NEBUScanStreamWriter writer(Archive(), reports.Callback());
        for (const auto& call : Calls(stream, {50000, 50000, 31073})) EXPECT_TRUE(writer.AddToPointCloud(call));
        EXPECT_TRUE(writer.Close());
    }
    ASSERT_EQ(reports.Sizes(), (std::vector<std::size_t>{65536, 65537}));
    for (const std::int64_t rank : reports.ranks[0]) ASSERT_LT(stream[static_cast<std::size_t>(rank)].x, 65536.0f);
    for (const std::int64_t rank : reports.ranks[1]) ASSERT_GE(stream[static_cast<std::size_t>(rank)].x, 65536.0f);
    ExpectArchiveAsReported(Archive(), stream, reports);
}

TEST_F(ScanStreamWriter, BlocksOfTheStreamAreReportedBeforeTheyAreWritten) {
    const std::vector<Point> stream = Stream(6000);
    Reports reports;
    // The bytes of points written whenever a block is reported: never those
    // of the block reported (writes into the temporary file go on behind the
    // caller, so fewer than those of the blocks before it may be in).
    std::vector<std::uint64_t> writtenBytes;
    const bool slots = nebu::test::FolderCollapsesRanges(dir.Root());
    {
        nebu::test::RecordingPlatform disk;
        Writer writer = MakeWriter(Budget::About200Points, Archive(), [&](int index, const Ranks& ranks) {
            writtenBytes.push_back(disk.BytesWritten());
            reports.Callback()(index, ranks);
        });
        for (const auto& call : Calls(stream, std::vector<std::size_t>(20, 300))) EXPECT_TRUE(writer.add(call));
        EXPECT_EQ(reports.ranks.size(), 9u) << "the budget writes blocks during the stream";
        // Levels go into the temporary file where its file system can take
        // the gaps between them out, into level files otherwise.
        const std::vector<std::string> inSlots{"scan.nebu.writing"};
        const std::vector<std::string> inLevelFiles{"scan.nebu.writing", "scan.nebu.writing.0.level",
                                                    "scan.nebu.writing.1.level"};
        EXPECT_EQ(Files(), slots ? inSlots : inLevelFiles);
        EXPECT_TRUE(writer.close());
    }
    // Each flush leaves a leaf of 300 points, too small for a block of its
    // own; the next one writes it regrouped with the next call's.
    EXPECT_EQ(reports.Sizes(), std::vector<std::size_t>(10, 600));
    std::uint64_t written = 0;
    for (std::size_t b = 0; b < reports.ranks.size(); ++b) {
        if (slots) {
            EXPECT_LE(writtenBytes[b], written) << "block " << b;
        } else {
            EXPECT_EQ(writtenBytes[b], written) << "block " << b;
        }
        written += reports.ranks[b].size() * sizeof(Point);
    }
    ExpectArchiveAsReported(Archive(), stream, reports);
}

// The writer's compute threads shuffle blocks ahead, but every block is
// reported on the thread whose call writes it: during the adding calls with
// a small budget, at Close with all of memory.
TEST_F(ScanStreamWriter, BlocksAreReportedOnTheThreadOfTheCallThatWritesThem) {
    nebu::test::ChosenThreads chosen(8);
    const std::vector<Point> stream = Stream(400000);
    for (const Budget budget : {Budget::About200Points, Budget::AllMemory}) {
        const std::vector<std::size_t> sizes =
            budget == Budget::AllMemory ? std::vector<std::size_t>(8, 50000) : std::vector<std::size_t>(40, 300);
        for (int round = 0; round < 4; ++round) {
            const std::thread::id caller = std::this_thread::get_id();
            int reported = 0;
            int elsewhere = 0;
            Writer writer = MakeWriter(budget, Archive(), [&](int, const Ranks&) {
                ++reported;
                if (std::this_thread::get_id() != caller) ++elsewhere;
            });
            for (const auto& call : Calls(stream, sizes)) ASSERT_TRUE(writer.add(call));
            ASSERT_TRUE(writer.close());
            EXPECT_GT(reported, 1);
            EXPECT_EQ(elsewhere, 0) << "of " << reported << " blocks, round " << round;
        }
    }
}

TEST_F(ScanStreamWriter, AWriterNotClosedLeavesThePathAsItWas) {
    for (const Budget budget : {Budget::AllMemory, Budget::About200Points}) {
        const bool flushes = budget == Budget::About200Points;
        const std::string old = flushes ? WriteOldArchive() : "";
        int reported = 0;
        {
            nebu::test::RecordingPlatform disk;
            Writer writer = MakeWriter(budget, Archive(), [&](int, const Ranks&) { ++reported; });
            for (int call = 0; call < 10; ++call) EXPECT_TRUE(writer.add(MakePoints(300, 1000.0f * call)));
            // Blocks written so far are on disk (in the temporary file or in
            // level files), and go too.
            if (flushes) {
                EXPECT_TRUE(nebu::test::Eventually([&] { return disk.BytesWritten() > 0; }));
            } else {
                EXPECT_EQ(disk.BytesWritten(), 0u);
            }
        }
        EXPECT_EQ(reported > 0, flushes) << "buffered points are not reported";
        if (flushes) {
            EXPECT_EQ(Files(), std::vector<std::string>{"scan.nebu"});
            EXPECT_EQ(nebu::test::FileBytes(dir.Child("scan.nebu")), old);
        } else {
            EXPECT_TRUE(Files().empty());
        }
        std::filesystem::remove(dir.Child("scan.nebu"));
    }
}

TEST_F(ScanStreamWriter, AnEmptyOrThrowingCallbackFailsTheWriter) {
    struct Case {
        std::string name;
        // Throws when told of its second block; empty for no callback.
        std::function<void()> secondBlock;
        std::wstring reason;
    };
    const Case cases[] = {
        {"no callback", {}, L"the writer has no block callback"},
        {"a callback throwing a runtime error", [] { throw std::runtime_error("host out of room"); },
         L"the block callback threw: host out of room"},
        {"a callback throwing an int", [] { throw 42; }, L"the block callback threw: an exception of unknown type"},
    };
    for (const Case& c : cases) {
        for (const Budget budget : {Budget::AllMemory, Budget::About200Points}) {
            const std::string what = c.name + (budget == Budget::AllMemory ? ", at Close" : ", during the stream");
            int calls = 0;
            NEBUScanStreamWriter::BlockCallback callback;
            if (c.secondBlock) {
                callback = [&](int, const Ranks&) {
                    if (++calls == 2) c.secondBlock();
                };
            }
            {
                Writer writer = MakeWriter(budget, Archive(), callback);
                // 140000 points make two leaves, so two blocks at Close.
                const std::vector<Point> stream = Stream(budget == Budget::AllMemory ? 140000 : 3000);
                bool refused = false;
                for (const auto& call : Calls(stream, std::vector<std::size_t>(10, stream.size() / 10))) {
                    refused = !writer.add(call) || refused;
                }
                EXPECT_EQ(refused, budget == Budget::About200Points) << what;
                EXPECT_FALSE(writer.close()) << what;
                EXPECT_EQ(writer.lastError(), L"points lost: " + c.reason) << what;
                EXPECT_EQ(calls, c.secondBlock ? 2 : 0) << what << ": no block is reported after the failure";
                EXPECT_FALSE(writer.add(MakePoints(10))) << what;
            }
            EXPECT_TRUE(Files().empty()) << what;
        }
    }
}

TEST_F(ScanStreamWriter, AfterCloseNothingIsTakenOrWritten) {
    Reports reports;
    NEBUScanStreamWriter writer(Archive(), reports.Callback());
    EXPECT_TRUE(writer.AddToPointCloud(MakePoints(1000)));
    EXPECT_TRUE(writer.Close());
    const std::string bytes = nebu::test::FileBytes(dir.Child("scan.nebu"));
    EXPECT_FALSE(writer.Close());
    EXPECT_EQ(writer.LastError(), L"the writer is closed");
    EXPECT_FALSE(writer.AddToPointCloud(MakePoints(1000, 5000.0f)));
    EXPECT_FALSE(writer.AddToPointCloud({}));
    EXPECT_FALSE(writer.Close());
    EXPECT_EQ(reports.ranks.size(), 1u);
    EXPECT_EQ(nebu::test::FileBytes(dir.Child("scan.nebu")), bytes);
    EXPECT_EQ(Files(), std::vector<std::string>{"scan.nebu"});
}

TEST_F(ScanStreamWriter, AFullDiskFailsTheWriterAndKeepsTheOldArchive) {
    const std::string old = WriteOldArchive();
    struct Fault {
        std::string name;
        Budget budget;
        // Bytes that may still be written before the disk is full.
        std::uint64_t room;
    };
    const Fault faults[] = {
        {"full when the stream writes its first block", Budget::About200Points, 0},
        {"full in the middle of a block of the stream", Budget::About200Points, 3 * 600 * sizeof(Point) + 1234},
        {"full when Close writes the blocks", Budget::AllMemory, 0},
        {"full part-way through Close", Budget::AllMemory, 150000},
    };
    for (const Fault& fault : faults) {
        const bool whileAdding = fault.budget == Budget::About200Points;
        Writer writer = MakeWriter(fault.budget, Archive(), [](int, const Ranks&) {});
        {
            nebu::test::RecordingPlatform disk;
            if (whileAdding) disk.FailWritesAfter(fault.room);
            bool refused = false;
            for (int call = 0; call < 20; ++call) refused = !writer.add(MakePoints(300, 1000.0f * call)) || refused;
            // A failed write into the temporary file, which goes on behind
            // the caller, may be told only by Close.
            if (!whileAdding) {
                EXPECT_FALSE(refused) << fault.name;
            }
            if (!whileAdding) disk.FailWritesAfter(fault.room);
            EXPECT_FALSE(writer.close()) << fault.name;
            EXPECT_EQ(writer.lastError().rfind(L"cannot write " + dir.Path("scan.nebu"), 0), 0u) << fault.name;
        }
        EXPECT_FALSE(writer.add(MakePoints(10))) << fault.name;
        writer = Writer();
        EXPECT_EQ(Files(), std::vector<std::string>{"scan.nebu"}) << fault.name;
        EXPECT_EQ(nebu::test::FileBytes(dir.Child("scan.nebu")), old) << fault.name;
    }
}

TEST_F(ScanStreamWriter, TheConstructorSaysWhyItCannotOpen) {
    NEBUScanStreamWriter holder(Archive(), [](int, const Ranks&) {});
    const std::pair<std::wstring, Reason> cases[] = {
        {dir.Path("missing/scan.nebu"), Reason::NotFound},
        {Archive(), Reason::Locked},
    };
    for (const auto& [path, reason] : cases) {
        try {
            NEBUScanStreamWriter writer(path, [](int, const Ranks&) {});
            ADD_FAILURE() << "opened";
        } catch (const nebuapi::OpenFileError& error) {
            EXPECT_STREQ(error.what(), "Cannot open file");
            EXPECT_EQ(error.GetReason(), reason);
            EXPECT_EQ(error.Path(), path);
        }
    }
}

TEST_F(ScanStreamWriter, CallsFromSeveralThreadsTakeConsecutiveRanks) {
    constexpr std::size_t kThreads = 4, kCallsEach = 25, kCallPoints = 400;
    const std::vector<Point> stream = Stream(kThreads * kCallsEach * kCallPoints);
    const std::vector<std::vector<Point>> calls = Calls(stream, std::vector<std::size_t>(kThreads * kCallsEach, kCallPoints));
    Reports reports;
    {
        NEBUScanStreamWriter writer(Archive(), reports.Callback());
        std::atomic<int> refused{0};
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (std::size_t c = t; c < calls.size(); c += kThreads) refused += writer.AddToPointCloud(calls[c]) ? 0 : 1;
            });
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(refused, 0);
        EXPECT_TRUE(writer.Close());
    }
    // The rank each point was given, from where the archive stored it.
    nebu::test::ArchiveImage image = nebu::test::ReadArchiveImage(dir.Child("scan.nebu"));
    ASSERT_EQ(image.blocksInfo.blocks.size(), reports.ranks.size());
    std::map<std::string, std::int64_t> rankOf;
    for (std::uint32_t b = 0; b < reports.ranks.size(); ++b) {
        const std::vector<Point> stored = image.BlockPoints(b);
        ASSERT_EQ(stored.size(), reports.ranks[b].size());
        for (std::size_t k = 0; k < stored.size(); ++k) {
            rankOf[std::string(reinterpret_cast<const char*>(&stored[k]), sizeof(Point))] = reports.ranks[b][k];
        }
    }
    ASSERT_EQ(rankOf.size(), stream.size());
    std::vector<bool> taken(stream.size(), false);
    for (const std::vector<Point>& call : calls) {
        auto rank = [&](const Point& p) { return rankOf.at(std::string(reinterpret_cast<const char*>(&p), sizeof(Point))); };
        const std::int64_t first = rank(call[0]);
        ASSERT_EQ(first % static_cast<std::int64_t>(kCallPoints), 0);
        for (std::size_t i = 0; i < call.size(); ++i) ASSERT_EQ(rank(call[i]), first + static_cast<std::int64_t>(i));
        ASSERT_FALSE(taken[static_cast<std::size_t>(first)]);
        taken[static_cast<std::size_t>(first)] = true;
    }
}

}  // namespace
