/*
 * Drives the archive writers of the API in a temporary folder and reads the finished archives back
 * to check block sizes, stored points and descriptions. Each test puts its writer in an inner
 * scope, because closing or destroying the writer is what completes the archive; the image is read
 * only after that. Since writers may shuffle and regroup points, contents are compared as
 * byte-sorted sets unless the stored order itself is under test. Whether points are still in
 * memory is judged from the working files beside the archive. Such writes may happen behind the
 * caller, so an expected one is polled for, while an absent one is checked at once.
 */
#include <nebuapi/nebuapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/archive_image.h"
#include "support/archive_writing.h"
#include "support/eventually.h"
#include "support/special_files.h"
#include "support/temp_dir.h"

namespace {

using nebu::Point;
using nebu::test::ArchiveImage;
using nebu::test::MakePoints;
using nebu::test::ReadArchiveImage;
using nebu::test::SameBytes;

// Brings points into one canonical order so that two sets compare equal whatever order they were
// stored in. The byte order has no spatial meaning, and duplicates stay, so a lost or doubled
// point still shows. The vector is taken by value, which leaves the caller's order alone.
std::vector<Point> SortedBytes(std::vector<Point> points) {
    std::sort(points.begin(), points.end(),
              [](const Point& a, const Point& b) { return std::memcmp(&a, &b, sizeof(Point)) < 0; });
    return points;
}

// Point counts in stored block order, so a comparison checks the sequence of the blocks as well as
// their sizes.
std::vector<std::uint32_t> BlockSizes(const ArchiveImage& image) {
    std::vector<std::uint32_t> sizes;
    for (const auto& block : image.blocksInfo.blocks) sizes.push_back(block.pointCount);
    return sizes;
}

// Joins the blocks in index order. The result is in stored order, not the order the points were
// added in, so callers pass it through SortedBytes before comparing.
std::vector<Point> AllPoints(const ArchiveImage& image) {
    std::vector<Point> all;
    for (std::uint32_t b = 0; b < image.blocksInfo.blocks.size(); ++b) {
        const std::vector<Point> block = image.BlockPoints(b);
        all.insert(all.end(), block.begin(), block.end());
    }
    return all;
}

// GoogleTest builds a new fixture for each test, so each starts with its own folder. Archive() and
// Image() refer to the same file; a test that creates several writers on it reads the result of
// the latest one.
class Writers : public ::testing::Test {
protected:
    std::wstring Archive() const { return dir.Path("cloud.nebu"); }
    ArchiveImage Image() const { return ReadArchiveImage(dir.Child("cloud.nebu")); }
    // Points have gone to the disk: into a level file, or into the slots of
    // the temporary file, which is empty until then (and written behind the
    // caller: those points come in a moment).
    bool PointsOnDisk() const {
        const std::filesystem::path temporary = dir.Child("cloud.nebu.writing");
        // A level file counts by merely existing, the temporary file only once it has bytes.
        // Existence is tested first because file_size throws for a missing file.
        return std::filesystem::exists(dir.Child("cloud.nebu.writing.0.level")) ||
               (std::filesystem::exists(temporary) && std::filesystem::file_size(temporary) > 0);
    }

    nebu::test::TempDir dir;
};

TEST_F(Writers, ConstructorsRefuseAnArchiveThatCannotBeCreated) {
    // The parent folders do not exist, so the file cannot be created and the constructor itself
    // has to report it.
    const std::wstring missing = dir.Path("no/such/folder/a.nebu");
    const std::function<void()> constructors[] = {
        [&] { nebuapi::NEBUBlockWriter writer(missing); },
        [&] { nebuapi::NEBUCloudWriter writer(missing, 0.1, true); },
        [&] { nebuapi::NEBULegacyWriter writer(missing); },
    };
    for (const auto& construct : constructors) {
        // Caught by hand rather than with EXPECT_THROW because the message is checked too. An
        // exception of another type leaves the loop and fails the test.
        try {
            construct();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Cannot open file");
        }
    }
}

// Every writer, constructed on `path` and destroyed at once.
std::vector<std::pair<std::string, std::function<void(const std::wstring&)>>> EveryWriter() {
    // The constructors take different arguments, so each is wrapped in a lambda that needs only
    // the path. The name goes into failure messages. The scan stream writer gets a callback that
    // does nothing.
    return {
        {"block", [](const std::wstring& path) { nebuapi::NEBUBlockWriter writer(path); }},
        {"cloud", [](const std::wstring& path) { nebuapi::NEBUCloudWriter writer(path, 0.1, true); }},
        {"legacy", [](const std::wstring& path) { nebuapi::NEBULegacyWriter writer(path); }},
        {"level", [](const std::wstring& path) { nebuapi::NEBULevelWriter writer(path); }},
        {"hyper-level", [](const std::wstring& path) { nebuapi::NEBUHyperLevelWriter writer(path); }},
        {"scan stream",
         [](const std::wstring& path) { nebuapi::NEBUScanStreamWriter writer(path, [](int, const std::vector<std::int64_t>&) {}); }},
    };
}

TEST_F(Writers, ConstructorsRefuseAPathThatIsNoRegularFile) {
    std::filesystem::create_directory(dir.Child("folder.nebu"));
    std::vector<std::pair<std::string, std::filesystem::path>> specials = {{"a folder", dir.Child("folder.nebu")}};
    // The FIFO joins the cases only where the helper manages to create one; elsewhere the
    // remaining cases still run.
    if (nebu::test::MakeFifo(dir.Child("fifo.nebu"))) specials.emplace_back("a FIFO", dir.Child("fifo.nebu"));
#if !NEBUAPI_TESTS_ON_WINDOWS
    // The link's own type is not a folder, so this case passes only if the writer judges what the
    // link leads to.
    std::filesystem::create_directory_symlink(dir.Child("folder.nebu"), dir.Child("linked.nebu"));
    specials.emplace_back("a link to a folder", dir.Child("linked.nebu"));
#endif
    // Each writer meets each special path. The paths are shared by all of them, so a writer that
    // replaced one would spoil the cases after it; the last check of the inner loop catches that.
    for (const auto& [name, construct] : EveryWriter()) {
        for (const auto& [what, special] : specials) {
            try {
                construct(special.wstring());
                ADD_FAILURE() << "the " << name << " writer took " << what;
            } catch (const nebuapi::OpenFileError& error) {
                EXPECT_STREQ(error.what(), "Cannot open file");
                EXPECT_EQ(error.GetReason(), nebuapi::OpenFileError::Reason::NotAnArchive) << name << ", " << what;
            }
            // Refused before anything was written beside it.
            EXPECT_FALSE(std::filesystem::exists(special.string() + ".writing")) << name << ", " << what;
            // Both queries follow links, so the linked folder counts as a directory here. The
            // check shows that the refused path still exists with its kind unchanged.
            EXPECT_TRUE(std::filesystem::is_directory(special) || std::filesystem::is_fifo(special)) << name;
        }
    }
}

TEST_F(Writers, ConstructorsTakeALinkToARegularFile) {
    if (NEBUAPI_TESTS_ON_WINDOWS) GTEST_SKIP() << "links need privileges on Windows";
    {
        // The link needs a real regular file behind it, so a small archive is written and closed
        // first. The ASSERTs stop the test if that fails, as the link would then prove nothing.
        nebuapi::NEBULegacyWriter writer(dir.Path("target.nebu"));
        ASSERT_TRUE(writer.AddSpatialBlock(MakePoints(100), false));
        ASSERT_TRUE(writer.Close());
    }
    std::filesystem::create_symlink(dir.Child("target.nebu"), dir.Child("linked.nebu"));
    for (const auto& [name, construct] : EveryWriter()) {
        EXPECT_NO_THROW(construct(dir.Path("linked.nebu"))) << name;
        // Destroying a writer may leave something other than the link at this path, so the link is
        // made again for the next writer. Removing a link does not touch its target.
        std::filesystem::remove(dir.Child("linked.nebu"));
        std::filesystem::create_symlink(dir.Child("target.nebu"), dir.Child("linked.nebu"));
    }
}

TEST_F(Writers, BlocksOf512PointsAreWrittenAtOnceSmallerOnesAtTheEnd) {
    {
        nebuapi::NEBUBlockWriter writer(Archive());
        // One point short of 512, so the block waits in memory and reaches the archive when the
        // writer is destroyed.
        EXPECT_TRUE(writer.AddSpatialBlock(MakePoints(511)));
        EXPECT_FALSE(PointsOnDisk());
    }
    EXPECT_EQ(BlockSizes(Image()), std::vector<std::uint32_t>{511});

    std::vector<Point> points = MakePoints(512);
    // Kept because the call below reorders `points` in place, and the last checks need the order
    // from before.
    const std::vector<Point> original = points;
    {
        // This writer uses the same path as the one above. The result holds a single block of 512,
        // not 511 and 512, so a new writer replaces the old archive instead of adding to it.
        nebuapi::NEBUBlockWriter writer(Archive());
        EXPECT_TRUE(writer.AddSpatialBlock(std::move(points)));
        EXPECT_TRUE(nebu::test::Eventually([&] { return PointsOnDisk(); }));
    }
    const ArchiveImage image = Image();
    EXPECT_EQ(BlockSizes(image), std::vector<std::uint32_t>{512});
    // The rvalue overload shuffles in place: the caller's vector holds the
    // stored order.
    EXPECT_TRUE(SameBytes(image.BlockPoints(0), points));
    EXPECT_FALSE(SameBytes(points, original));
    // Together with the check above: the order changed, yet exactly the same points are there.
    EXPECT_TRUE(SameBytes(SortedBytes(points), SortedBytes(original)));
}

TEST_F(Writers, LargeSetsAreCutIntoBlocksOf65536) {
    struct Case {
        std::size_t points;
        std::vector<std::uint32_t> blocks;
    };
    // 262144 is 4 * 65536 and still stays whole. One point more is cut: 262145 / 65536 gives 4
    // blocks, and the last takes the remainder, 65536 + 1 = 65537. 327680 is exactly 5 * 65536, so
    // no block is larger than the others.
    const Case cases[] = {
        {262144, {262144}},
        {262145, {65536, 65536, 65536, 65537}},
        {327680, {65536, 65536, 65536, 65536, 65536}},
    };
    for (const Case& c : cases) {
        const std::vector<Point> points = MakePoints(c.points);
        {
            nebuapi::NEBUBlockWriter writer(Archive());
            EXPECT_TRUE(writer.AddSpatialBlock(points));
        }
        const ArchiveImage image = Image();
        EXPECT_EQ(BlockSizes(image), c.blocks) << c.points;
        EXPECT_TRUE(SameBytes(SortedBytes(AllPoints(image)), SortedBytes(points))) << c.points;
    }
}

// 300 calls of 500 points make 150000, each call too small to be written alone. They must come out
// as two large blocks divided by position, not by the order of the calls.
TEST_F(Writers, SmallBlocksAreRegroupedSpatiallyAtTheEnd) {
    std::vector<Point> all;
    {
        nebuapi::NEBUBlockWriter writer(Archive());
        for (int call = 0; call < 300; ++call) {
            // The offset cycles through 17 values from 0 to 16000, so points that belong together
            // arrive in calls far apart.
            std::vector<Point> block = MakePoints(500, static_cast<float>(call % 17) * 1000);
            for (Point& p : block) p.y *= 0.001f;  // x is the longest axis
            all.insert(all.end(), block.begin(), block.end());
            EXPECT_TRUE(writer.AddSpatialBlock(block));
        }
        EXPECT_FALSE(PointsOnDisk());
    }
    const ArchiveImage image = Image();
    // An ASSERT, because the lines below index both blocks.
    ASSERT_EQ(image.blocksInfo.blocks.size(), 2u);
    EXPECT_GE(image.blocksInfo.blocks[0].pointCount, 65536u);
    EXPECT_GE(image.blocksInfo.blocks[1].pointCount, 65536u);
    // The first block ends along x no later than the second begins. Blocks cut in call order would
    // overlap, since each run of 17 calls covers all the offsets.
    EXPECT_LE(image.blocksInfo.blocks[0].box.maxX, image.blocksInfo.blocks[1].box.minX);
    EXPECT_TRUE(SameBytes(SortedBytes(AllPoints(image)), SortedBytes(all)));
}

// An empty call to the block or cloud writer succeeds and leaves a readable archive without
// blocks. The legacy writer stores one block per call, so its two empty calls give two blocks of 0
// points.
TEST_F(Writers, EmptyCallsWriteNothingExceptForTheLegacyWriter) {
    {
        nebuapi::NEBUBlockWriter writer(Archive());
        EXPECT_TRUE(writer.AddSpatialBlock(std::vector<Point>{}));
    }
    EXPECT_TRUE(Image().blocksInfo.blocks.empty());
    {
        nebuapi::NEBUCloudWriter writer(Archive(), 0.5, false);
        EXPECT_TRUE(writer.AddToPointCloud({}));
    }
    EXPECT_TRUE(Image().blocksInfo.blocks.empty());
    {
        nebuapi::NEBULegacyWriter writer(Archive());
        EXPECT_TRUE(writer.AddSpatialBlock({}, true));
        // An empty order is the valid one for no points, as its length matches the point count.
        std::vector<unsigned int> order;
        EXPECT_TRUE(writer.AddSpatialBlock({}, order));
    }
    EXPECT_EQ(BlockSizes(Image()), (std::vector<std::uint32_t>{0, 0}));
}

TEST_F(Writers, ACloudBelowItsBudgetIsWrittenWhenTheWriterGoes) {
    std::vector<Point> all;
    {
        nebuapi::NEBUCloudWriter writer(Archive(), 0.5, true);
        // Four calls of 50000 points make 200000, which this budget still holds, so nothing may
        // reach the disk before the writer is destroyed.
        for (int call = 0; call < 4; ++call) {
            std::vector<Point> points = MakePoints(50000, static_cast<float>(call) * 3.5f);
            all.insert(all.end(), points.begin(), points.end());
            EXPECT_TRUE(writer.AddToPointCloud(points));
        }
        EXPECT_FALSE(PointsOnDisk());
    }
    const ArchiveImage image = Image();
    // Follows from the upper bound checked below: 200000 points cannot fit in one block of at most
    // 131072.
    EXPECT_GE(image.blocksInfo.blocks.size(), 2u);
    for (const auto& block : image.blocksInfo.blocks) {
        EXPECT_GE(block.pointCount, 512u);
        EXPECT_LE(block.pointCount, 131072u);
    }
    EXPECT_EQ(image.scanInfo.pointCount, all.size());
    EXPECT_TRUE(SameBytes(SortedBytes(AllPoints(image)), SortedBytes(all)));
}

TEST_F(Writers, ACloudTakesAHostsBufferAsItTakesAVector) {
    const std::vector<Point> points = MakePoints(70000, 2.0f);
    // Writes the same points in the same two halves of 35000 through either overload and returns
    // the bytes of the file.
    const auto write = [&](const std::string& name, bool fromBuffer) {
        nebuapi::NEBUCloudWriter writer(dir.Path(name), 0.5, true);
        // In two calls, the second from the middle of the buffer.
        const std::size_t half = points.size() / 2;
        if (fromBuffer) {
            EXPECT_TRUE(writer.AddToPointCloud(points.data(), half));
            EXPECT_TRUE(writer.AddToPointCloud(points.data() + half, points.size() - half));
            EXPECT_TRUE(writer.AddToPointCloud(nullptr, 0));
            // A null pointer is accepted with a count of 0 but refused with any points claimed.
            // The refusal must not harm the writer: Close still succeeds and the file still
            // matches the other one.
            EXPECT_FALSE(writer.AddToPointCloud(nullptr, 5));
        } else {
            EXPECT_TRUE(writer.AddToPointCloud(std::vector<Point>(points.begin(), points.begin() + half)));
            EXPECT_TRUE(writer.AddToPointCloud(std::vector<Point>(points.begin() + half, points.end())));
        }
        // Closed explicitly because the file is read while the writer is still in scope; its
        // destructor would run only after the return value is built.
        EXPECT_TRUE(writer.Close());
        return nebu::test::FileBytes(dir.Child(name));
    };
    // Compares whole files, so the two runs must agree in block order and point order, not just in
    // the set of points.
    EXPECT_TRUE(write("buffer.nebu", true) == write("vector.nebu", false));
}

TEST_F(Writers, ACloudAtItsBudgetFlushesBeforeTakingMore) {
    {
        // A budget of no points: every call writes out what the trees hold.
        nebuapi::NEBUCloudWriter writer(Archive(), 1e-12, true);
        // The first call finds the trees empty, so there is nothing to flush. The second flushes
        // these 1000 points before taking its own, and the third flushes the second 1000.
        EXPECT_TRUE(writer.AddToPointCloud(MakePoints(1000, 0)));
        EXPECT_FALSE(PointsOnDisk());
        EXPECT_TRUE(writer.AddToPointCloud(MakePoints(1000, 5000)));
        EXPECT_TRUE(nebu::test::Eventually([&] { return PointsOnDisk(); }));
        EXPECT_TRUE(writer.AddToPointCloud(MakePoints(100, 9000)));
        EXPECT_TRUE(writer.AddToPointCloud({}));  // still flushes the 100 into the small tree
    }
    // The last 100 points are too few for a block of their own during the run, so they are written
    // at the end, after the two blocks of 1000.
    EXPECT_EQ(BlockSizes(Image()), (std::vector<std::uint32_t>{1000, 1000, 100}));
}

TEST_F(Writers, LegacyShuffleIsReproducibleAndMatchesTheTable) {
    const std::vector<Point> points = MakePoints(1000);
    {
        nebuapi::NEBULegacyWriter writer(Archive());
        // Two shuffled blocks of equal size, then one stored as given. The first two must match
        // each other, the third must match the input.
        EXPECT_TRUE(writer.AddSpatialBlock(points, true));
        EXPECT_TRUE(writer.AddSpatialBlock(points, true));
        EXPECT_TRUE(writer.AddSpatialBlock(points, false));
    }
    const ArchiveImage image = Image();
    const std::vector<Point> stored = image.BlockPoints(0);
    EXPECT_TRUE(SameBytes(image.BlockPoints(1), stored));
    EXPECT_TRUE(SameBytes(image.BlockPoints(2), points));

    std::vector<unsigned int> lut;
    nebuapi::NEBULegacyWriter::GetShuffleLUT(lut, 1000);
    ASSERT_EQ(lut.size(), 1000u);
    for (std::size_t i = 0; i < points.size(); ++i) {
        // The table maps a point's original index to its stored position: point i is found at
        // stored[lut[i]].
        ASSERT_EQ(std::memcmp(&stored[lut[i]], &points[i], sizeof(Point)), 0) << i;
    }
}

TEST_F(Writers, LegacyOrderGathersAndRefusesInvalidOrders) {
    const std::vector<Point> points = MakePoints(300);
    std::vector<unsigned int> reversed(300);
    for (unsigned int i = 0; i < 300; ++i) reversed[i] = 299 - i;
    // 299 entries for 300 points, and below an entry of 300 where 299 is the highest valid index.
    // Either makes the order invalid.
    std::vector<unsigned int> tooShort(reversed.begin(), reversed.end() - 1);
    std::vector<unsigned int> outOfRange = reversed;
    outOfRange[7] = 300;
    {
        nebuapi::NEBULegacyWriter writer(Archive());
        EXPECT_FALSE(writer.AddSpatialBlock(points, tooShort));
        EXPECT_FALSE(writer.AddSpatialBlock(points, outOfRange));
        // With the order 299, 298, ..., 0 the stored block starts with point 299 and ends with
        // point 0. The two refused calls before it must leave no block behind, so the archive
        // holds just this one.
        EXPECT_TRUE(writer.AddSpatialBlock(points, reversed));
        // The caller's order comes back unchanged.
        EXPECT_EQ(reversed[0], 299u);
    }
    const ArchiveImage image = Image();
    ASSERT_EQ(BlockSizes(image), std::vector<std::uint32_t>{300});
    const std::vector<Point> stored = image.BlockPoints(0);
    EXPECT_TRUE(SameBytes(stored, std::vector<Point>(points.rbegin(), points.rend())));
}

TEST_F(Writers, ShuffleTablesOfNoneAndOnePoint) {
    // Old entries, to show that the table is replaced and not appended to.
    std::vector<unsigned int> lut = {5, 6};
    nebuapi::NEBULegacyWriter::GetShuffleLUT(lut, 0);
    EXPECT_TRUE(lut.empty());
    nebuapi::NEBULegacyWriter::GetShuffleLUT(lut, 1);
    EXPECT_EQ(lut, std::vector<unsigned int>{0});
}

TEST_F(Writers, DescriptionsAreKeptInTheArchive) {
    // Quotes, braces and a letter outside ASCII, so the text survives only if it is stored without
    // loss.
    const std::wstring text = L"{\"origin\": [500000, 4100000, 0], \"crs\": \"EPSG:32633\", \"note\": \"Sc\u00e4n\"}";
    const std::vector<Point> points = MakePoints(300);
    // Each entry chains its steps with &&, so they run in the order written and the first failure
    // stops the chain and makes it return false.
    const std::function<bool(const std::wstring&)> writers[] = {
        [&](const std::wstring& path) {
            nebuapi::NEBUBlockWriter writer(path);
            // The later description wins over the earlier one, and once the writer is closed a
            // further one is refused.
            return writer.SetDescription(L"replaced") && writer.SetDescription(text) && writer.AddSpatialBlock(points) &&
                   writer.Close() && !writer.SetDescription(L"too late");
        },
        [&](const std::wstring& path) {
            nebuapi::NEBUCloudWriter writer(path, 0.1, true);
            // Here the description is set after the points, which must work as well as setting it
            // first.
            return writer.AddToPointCloud(points) && writer.SetDescription(text) && writer.Close();
        },
        [&](const std::wstring& path) {
            nebuapi::NEBULegacyWriter writer(path);
            return writer.SetDescription(text) && writer.AddSpatialBlock(points, false) && writer.Close();
        },
        [&](const std::wstring& path) {
            nebuapi::NEBUScanStreamWriter writer(path, [](int, const std::vector<std::int64_t>&) {});
            return writer.SetDescription(text) && writer.AddToPointCloud(points) && writer.Close();
        },
        [&](const std::wstring& path) {
            nebuapi::NEBUHyperLevelWriter writer(path);
            std::vector<Point> level0(points.begin(), points.begin() + 256);
            // The blob goes between NewLevel and EndLevel, and the level is ended before the
            // writer is closed.
            return writer.SetDescription(text) && writer.NewLevel(0) && writer.AddBlobToCurrentLevel(0, level0) &&
                   writer.EndLevel() && writer.Close();
        },
    };
    // Gives each writer its own file and tells in a failure message which one it was.
    int index = 0;
    for (const auto& write : writers) {
        const std::wstring path = dir.Path("described" + std::to_string(index) + ".nebu");
        ASSERT_TRUE(write(path)) << index;
        nebuapi::NEBUReader reader(path, 1);
        EXPECT_TRUE(reader.GetDescription() == text) << index;
        ++index;
    }
    // An archive written without a description reads back as an empty text, not as an error.
    nebu::test::WriteArchive(Archive(), {points});
    nebuapi::NEBUReader plain(Archive(), 1);
    EXPECT_TRUE(plain.GetDescription().empty());
}

}  // namespace
