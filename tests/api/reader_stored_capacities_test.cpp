// Archives whose level tables store capacities other than the writers' own:
// every way of reading places points by the stored capacities, and tables
// whose capacities do not fit their blocks are refused.
#include <nebuapi/nebuapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>
#include <vector>

#include "support/archive_image.h"
#include "support/current_archive_builder.h"
#include "support/legacy_archive_builder.h"
#include "support/level_runs.h"
#include "support/reader_probes.h"
#include "support/temp_dir.h"

namespace {

using nebu::Point;
using nebu::test::CutOverLevels;
using nebu::test::LevelRuns;
using nebu::test::MakePoints;
using nebu::test::SameBytes;
using nebuapi::NEBUReader;

enum class Kind { Legacy, SingleFile, HyperLevel };

const char* NameOf(Kind kind) {
    return kind == Kind::Legacy ? "legacy" : kind == Kind::SingleFile ? "single file" : "hyper-level";
}

// Each test runs once per Kind, so the same runs and capacities are checked in all three formats.
class StoredCapacities : public ::testing::TestWithParam<Kind> {
protected:
    // Writes the archive (and its level files) of `runs` as the test's kind.
    std::wstring Write(const LevelRuns& runs, const std::vector<std::uint32_t>& capacities) const {
        if (GetParam() == Kind::Legacy) {
            return dir.WriteFile("stored.nebu", nebu::test::LegacyArchiveOf(runs, capacities).Bytes());
        }
        const std::uint32_t version = GetParam() == Kind::HyperLevel ? nebu::kHyperLevelVersion : 300;
        const std::vector<std::string> files = nebu::test::CurrentArchiveOf(runs, capacities, version).Files();
        // The first entry of Files() is the archive itself and the rest are level files, whose
        // names count from 0: files[1] becomes stored.nebu0. With one entry the loop writes
        // nothing.
        for (std::size_t level = 1; level < files.size(); ++level) {
            dir.WriteFile("stored.nebu" + std::to_string(level - 1), files[level]);
        }
        return dir.WriteFile("stored.nebu", files[0]);
    }

    nebu::test::TempDir dir;
};

// With these capacities the levels start at points 0, 16, 48 and 112. Block 0 puts its last 88
// points in level 3, and block 1 ends with 2 points in level 2. By the writers' own capacity of
// 256 both blocks would lie in level 0, so a reader that ignored the stored values would misplace
// points.
TEST_P(StoredCapacities, PlaceEveryReadOfABlock) {
    const std::vector<std::vector<Point>> blocks = {MakePoints(200, 1), MakePoints(50, 500)};
    const std::vector<std::uint32_t> capacities = {16, 32, 64, 128};
    NEBUReader reader(Write(CutOverLevels(blocks, capacities), capacities), 1);
    ASSERT_EQ(reader.GetArchiveLayout().levels.at(3).capacity, 128u);

    struct Stretch {
        int block;
        unsigned first;
        unsigned count;
    };
    // Whole blocks, and stretches across the boundaries of levels 0-1, 2-3, 1-2.
    for (const Stretch& s : {Stretch{0, 0, 200}, Stretch{0, 10, 20}, Stretch{0, 100, 100}, Stretch{0, 199, 1},
                             Stretch{1, 0, 50}, Stretch{1, 40, 10}}) {
        // The stretch of 20 from point 10 crosses 16, the 100 from point 100 cross 112, and the 10
        // of block 1 from point 40 cross 48.
        std::vector<Point> read(s.count);
        ASSERT_TRUE(reader.ReadFullBlock(s.block, read.data(), s.count, s.first)) << s.block << " " << s.first;
        const auto& block = blocks[static_cast<std::size_t>(s.block)];
        EXPECT_TRUE(SameBytes(read, {block.begin() + s.first, block.begin() + s.first + s.count}))
            << s.block << " " << s.first;
    }

    std::vector<std::vector<Point>> requested = {std::vector<Point>(200), std::vector<Point>(50)};
    std::mutex mutex;
    // Points are placed by their position in the block, so the order of the calls does not matter;
    // the lock covers calls from different threads.
    ASSERT_TRUE(reader.RequestPoints({{0, 200, 0}, {1, 50, 0}}, [&](int block, std::int64_t first, std::int64_t count, Point* points) {
        std::lock_guard<std::mutex> lock(mutex);
        std::copy(points, points + count, requested[static_cast<std::size_t>(block)].begin() + first);
    }));
    EXPECT_TRUE(SameBytes(requested[0], blocks[0]));
    EXPECT_TRUE(SameBytes(requested[1], blocks[1]));
}

// Each archive is first written intact and must open, so the refusal that follows can come only
// from the edit. The edit is made after the points are cut, which leaves the points themselves
// unchanged.
TEST_P(StoredCapacities, ThatDoNotFitTheirBlocksAreRefused) {
    const std::vector<std::vector<Point>> blocks = {MakePoints(200, 1), MakePoints(50, 500)};
    struct Fault {
        std::string name;
        std::vector<std::uint32_t> capacities;
        void (*edit)(LevelRuns&, std::vector<std::uint32_t>&);
    };
    const std::vector<Fault> faults = {
        // Level 2 holds 66 points: the claim stays within its padding.
        {"last level count past its capacity", {16, 32, 64, 128},
         [](LevelRuns& runs, std::vector<std::uint32_t>&) { runs.blocks[1].lastLevelCount = 65; }},
        {"capacity 0", {16, 32, 64, 128}, [](LevelRuns&, std::vector<std::uint32_t>& c) { c[3] = 0; }},
        // No block fills level 1, so its size allows its capacity, but a
        // level after it would start past the 32-bit positions of a block.
        {"level starting past 32-bit point positions", {16, 0xFFFFFFF8u},
         [](LevelRuns& runs, std::vector<std::uint32_t>& c) {
             // The added level would start at 16 + 0xFFFFFFF8 = 4294967304, which wraps to 8 in 32
             // bits.
             runs.levels.push_back({});
             c.push_back(64);
         }},
    };
    for (const Fault& fault : faults) {
        std::vector<std::uint32_t> capacities = fault.capacities;
        LevelRuns runs = CutOverLevels(blocks, capacities);
        ASSERT_EQ(nebu::test::OpenError(Write(runs, capacities)), "opened") << fault.name;
        fault.edit(runs, capacities);
        EXPECT_EQ(nebu::test::OpenError(Write(runs, capacities)), "Cannot open file") << fault.name;
        // A refused open must not leave its archive registered.
        EXPECT_EQ(nebu::test::RegisteredArchives(), 0u) << fault.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, StoredCapacities, ::testing::Values(Kind::Legacy, Kind::SingleFile, Kind::HyperLevel),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             std::string name = NameOf(info.param);
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so "single file" becomes "single_file". The cast is needed
                             // because isalnum is undefined for negative char values.
                             for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

}  // namespace
