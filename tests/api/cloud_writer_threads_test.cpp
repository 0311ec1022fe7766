// The writers on several threads: a seeded archive is the same, block for
// block and byte for byte, whatever the number of compute threads.
#include <nebuapi/nebuapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/compute_pool.h"
#include "foundation/platform.h"
#include "support/archive_image.h"
#include "support/recording_platform.h"
#include "support/temp_dir.h"
#include "support/chosen_threads.h"
#include "support/collapsing_folder.h"

namespace {

using nebu::test::ChosenThreads;

using nebu::Point;
using nebu::test::ArchiveImage;

// Calls of a cloud that splits leaves many times within a call and across
// calls: random points, runs of identical ones, duplicates, NaNs and signed
// zeros, and a few calls too small to be grouped. Every attribute holds the
// point's index.
std::vector<std::vector<Point>> Calls() {
    const std::vector<std::size_t> sizes = {300000, 5, 1500, 450000, 120000, 700000, 64, 260000};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::mt19937 random(5);
    std::uniform_real_distribution<float> coordinate(0.0f, 500.0f);
    std::vector<std::vector<Point>> calls;
    std::uint64_t index = 0;
    for (const std::size_t size : sizes) {
        std::vector<Point> call(size);
        for (Point& p : call) {
            const std::uint64_t kind = index % 10;
            if (kind < 3) {
                p = Point{12.5f, 12.5f, 1, {}};
            } else if (kind == 3) {
                const auto k = static_cast<float>(random() % 32);
                p = Point{k, -k, 0, {}};
            } else if (kind == 4) {
                p = Point{index % 20 == 4 ? nan : coordinate(random), coordinate(random), nan, {}};
            } else if (kind == 5) {
                p = Point{index % 20 == 5 ? -0.0f : 0.0f, coordinate(random), 0, {}};
            } else {
                p = Point{coordinate(random), coordinate(random), 0.01f * coordinate(random), {}};
            }
            std::memcpy(&p.attribute, &index, sizeof index);
            ++index;
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

struct Written {
    std::vector<nebu::BlocksInfoEntry> blocks;
    std::vector<std::string> levels;
    std::uint64_t points = 0;
};

// The archive's block table and level data: all it holds but its creation
// date and time. With `piece`, each call is cut into calls of that many
// points, and `pause` passes after each.
Written Write(const std::wstring& path, const std::filesystem::path& file, double fraction, std::size_t piece = 0,
              std::chrono::microseconds pause = {}) {
    nebuapi::NEBUCloudWriter writer(path, fraction, true);
    for (const std::vector<Point>& call : Calls()) {
        const std::size_t step = piece == 0 ? call.size() : piece;
        for (std::size_t first = 0; first < call.size(); first += step) {
            EXPECT_TRUE(writer.AddToPointCloud(call.data() + first, std::min(step, call.size() - first)));
            std::this_thread::sleep_for(pause);
        }
    }
    EXPECT_TRUE(writer.Close());
    const ArchiveImage image = nebu::test::ReadArchiveImage(file);
    EXPECT_TRUE(image.headersRead);
    Written written;
    written.blocks = image.blocksInfo.blocks;
    for (std::uint32_t level = 0; level < image.levelsInfo.levels.size(); ++level) written.levels.push_back(image.LevelData(level));
    written.points = image.scanInfo.pointCount;
    return written;
}

bool SameBlocks(const std::vector<nebu::BlocksInfoEntry>& a, const std::vector<nebu::BlocksInfoEntry>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto boxOf = [](const nebu::BlocksInfoEntry& e) {
            return std::vector<double>{e.box.minX, e.box.minY, e.box.minZ, e.box.maxX, e.box.maxY, e.box.maxZ};
        };
        if (a[i].pointCount != b[i].pointCount || a[i].lastLevel != b[i].lastLevel ||
            a[i].lastLevelCount != b[i].lastLevelCount || std::memcmp(boxOf(a[i]).data(), boxOf(b[i]).data(), 6 * sizeof(double)) != 0) {
            return false;
        }
    }
    return true;
}

TEST(CloudWriterThreads, ASeededArchiveIsTheSameOnOneTwoAndEightThreads) {
    nebu::test::TempDir dir;
    const std::uint64_t memory = nebu::SystemPlatform().TotalPhysicalMemory();
    std::size_t total = 0;
    for (const std::vector<Point>& call : Calls()) total += call.size();
    // Whole in memory, and flushed every few calls by a budget of 400,000
    // points.
    for (const double fraction : {0.5, 400000.0 * sizeof(Point) / static_cast<double>(memory)}) {
        Written expected;
        for (const unsigned threads : {1u, 2u, 8u}) {
            ChosenThreads chosen(threads);
            const std::string name = "cloud" + std::to_string(threads) + ".nebu";
            const Written written = Write(dir.Path(name), dir.Child(name), fraction);
            EXPECT_EQ(written.points, total) << fraction << ", " << threads << " threads";
            if (threads == 1) {
                EXPECT_GT(written.blocks.size(), 10u) << fraction;
                expected = written;
                continue;
            }
            EXPECT_TRUE(SameBlocks(written.blocks, expected.blocks)) << fraction << ", " << threads << " threads";
            EXPECT_TRUE(written.levels == expected.levels) << fraction << ", " << threads << " threads";
        }
    }
}

// Which points form which block depends on the points alone, not on how long
// the flushes that run beside later calls take: small calls with a pause
// after each, so that a flush ends before the next call, and with every
// write slowed down, so that a flush spans many calls, give the same archive.
TEST(CloudWriterThreads, ABudgetedArchiveIsTheSameHoweverSlowTheDiskIs) {
    nebu::test::TempDir dir;
    const double fraction = 400000.0 * sizeof(Point) / static_cast<double>(nebu::SystemPlatform().TotalPhysicalMemory());
    constexpr std::size_t kPiece = 20000;
    const Written paused = Write(dir.Path("paused.nebu"), dir.Child("paused.nebu"), fraction, kPiece, std::chrono::milliseconds(2));
    Written slow;
    {
        nebu::test::RecordingPlatform disk;
        disk.SlowWritesBy(std::chrono::milliseconds(1));
        slow = Write(dir.Path("slow.nebu"), dir.Child("slow.nebu"), fraction, kPiece);
    }
    EXPECT_GT(paused.blocks.size(), 10u);
    EXPECT_TRUE(SameBlocks(paused.blocks, slow.blocks));
    EXPECT_TRUE(paused.levels == slow.levels);
}

// A budgeted writer's flushes beside its calls write their levels where the
// levels written at Close go: straight into the temporary file where its file
// system can take ranges out of files (no level file appears meanwhile), level
// files elsewhere; the archive is the same byte for byte either way.
TEST(CloudWriterThreads, FlushesBesideTheCallsWriteIntoTheTemporaryFile) {
    nebu::test::TempDir dir;
    const double fraction = 400000.0 * sizeof(Point) / static_cast<double>(nebu::SystemPlatform().TotalPhysicalMemory());
    auto levelFileSeen = [&] {
        for (const auto& entry : std::filesystem::directory_iterator(dir.Root())) {
            if (entry.path().extension() == ".level") return true;
        }
        return false;
    };
    struct Run {
        bool levelFiles = false;
        std::string bytes;
    };
    auto write = [&](const std::string& name) {
        Run run;
        {
            nebuapi::NEBUCloudWriter writer(dir.Path(name), fraction, true);
            for (const std::vector<Point>& call : Calls()) {
                EXPECT_TRUE(writer.AddToPointCloud(call)) << name;
                run.levelFiles = run.levelFiles || levelFileSeen();
            }
            EXPECT_TRUE(writer.Close()) << name;
        }
        run.bytes = nebu::test::FileBytes(dir.Child(name));
        return run;
    };
    const bool collapses = nebu::test::FolderCollapsesRanges(dir.Root());
    const Run here = write("here.nebu");
    Run elsewhere;
    {
        nebu::test::RecordingPlatform noCollapse;
        noCollapse.SetCollapsesUnsupported();
        elsewhere = write("elsewhere.nebu");
    }
    EXPECT_EQ(here.levelFiles, !collapses);
    EXPECT_TRUE(elsewhere.levelFiles);
    EXPECT_GT(nebu::test::ReadArchiveImage(dir.Child("here.nebu")).blocksInfo.blocks.size(), 10u);
    EXPECT_TRUE(here.bytes == elsewhere.bytes);
}

// Writes the calls with a seeded writer of `kind` (the block writer takes
// each call as a block); the archive's bytes.
std::string WriteSeeded(const std::string& kind, const nebu::test::TempDir& dir, const std::string& name) {
    const std::wstring path = dir.Path(name);
    bool added = true;
    bool closed = false;
    if (kind == "block") {
        nebuapi::NEBUBlockWriter writer(path, true);
        for (const std::vector<Point>& call : Calls()) added = writer.AddSpatialBlock(call) && added;
        closed = writer.Close();
    } else if (kind == "scan") {
        nebuapi::NEBUScanStreamWriter writer(path, [](int, const std::vector<std::int64_t>&) {}, true);
        for (const std::vector<Point>& call : Calls()) added = writer.AddToPointCloud(call) && added;
        closed = writer.Close();
    } else {
        nebuapi::NEBUCloudWriter writer(path, 0.5, true);
        for (const std::vector<Point>& call : Calls()) added = writer.AddToPointCloud(call) && added;
        closed = writer.Close();
    }
    EXPECT_TRUE(added && closed) << kind;
    return nebu::test::FileBytes(dir.Child(name));
}

TEST(SeededWriters, EveryWriterWritesTheSameBytesOnOneAndOnEightThreads) {
    nebu::test::TempDir dir;
    for (const std::string kind : {"block", "cloud", "scan"}) {
        std::string one;
        std::string eight;
        {
            ChosenThreads chosen(1);
            one = WriteSeeded(kind, dir, kind + "1.nebu");
        }
        {
            ChosenThreads chosen(8);
            eight = WriteSeeded(kind, dir, kind + "8.nebu");
        }
        const ArchiveImage image = nebu::test::ReadArchiveImage(dir.Child(kind + "1.nebu"));
        ASSERT_TRUE(image.headersRead) << kind;
        EXPECT_GT(image.blocksInfo.blocks.size(), 10u) << kind;
        // Stamped with the epoch, not the clock: every byte is the same.
        EXPECT_EQ(image.fileInfo.creationTime, 0u) << kind;
        EXPECT_TRUE(one == eight) << kind;
    }
}

}  // namespace
