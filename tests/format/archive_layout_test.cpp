/*
 * Pins the arithmetic that spreads a block's points over levels and pads the stored areas. Level
 * capacities feed the running totals below each level, and a split must agree with both, so a
 * change to one table has to be carried into the others.
 */
#include "format/archive_layout.h"

#include <gtest/gtest.h>

namespace {

using namespace nebu;

TEST(ArchiveLayout, CapacitiesDoubleUpTo4096) {
    const std::uint32_t expected[] = {256, 512, 1024, 2048, 4096, 4096, 4096};
    for (std::uint32_t level = 0; level < 7; ++level) EXPECT_EQ(LevelCapacity(level), expected[level]) << level;
    // 256 doubled 40 times would not fit in 32 bits, so the capacity has to stop at the cap.
    EXPECT_EQ(LevelCapacity(40), 4096u);
    const std::uint64_t below[] = {0, 256, 768, 1792, 3840, 7936, 12032};
    for (std::uint32_t level = 0; level < 7; ++level) EXPECT_EQ(PointsBelowLevel(level), below[level]) << level;
}

TEST(ArchiveLayout, BlocksSplitOverLevels) {
    struct Case {
        std::uint64_t points;
        std::uint32_t lastLevel;
        std::uint32_t lastLevelCount;
    };
    // A level that is exactly full stays the last one: 3840 ends level 3, 3841 opens level 4. For
    // 65536, 57600 points remain above 7936, which is 14 full levels of 4096 plus 256, giving
    // level 19.
    const Case cases[] = {
        {0, 0, 0},       {1, 0, 1},       {256, 0, 256},   {257, 1, 1},      {300, 1, 44},
        {768, 1, 512},   {769, 2, 1},     {3840, 3, 2048}, {3841, 4, 1},     {7936, 4, 4096},
        {7937, 5, 1},    {65536, 19, 256}, {4294967295ull, 1048579, 255},
    };
    for (const Case& c : cases) {
        const LevelSplit split = SplitBlock(c.points);
        EXPECT_EQ(split.lastLevel, c.lastLevel) << c.points;
        EXPECT_EQ(split.lastLevelCount, c.lastLevelCount) << c.points;
        EXPECT_EQ(PointsBelowLevel(split.lastLevel) + split.lastLevelCount, c.points) << c.points;
    }
}

TEST(ArchiveLayout, PointsPerLevelOfASplitBlock) {
    const LevelSplit split = SplitBlock(1000);  // 256 + 512 + 232
    EXPECT_EQ(PointsInLevel(split, 0), 256u);
    EXPECT_EQ(PointsInLevel(split, 1), 512u);
    EXPECT_EQ(PointsInLevel(split, 2), 232u);
    EXPECT_EQ(PointsInLevel(split, 3), 0u);
}

TEST(ArchiveLayout, LevelsAndHeaderAreasArePadded) {
    const std::uint64_t padded[][2] = {{0, 4096}, {1, 4096}, {880, 4096}, {4096, 4096}, {4097, 8192}, {5120, 8192}};
    for (const auto& p : padded) EXPECT_EQ(PaddedLevelBytes(p[0]), p[1]) << p[0];
    // Unlike level padding, an exact multiple moves up a whole step: 65536 gives 131072.
    const std::uint32_t areas[][2] = {{0, 65536}, {500, 65536}, {65535, 65536}, {65536, 131072}, {200000, 262144}};
    for (const auto& a : areas) EXPECT_EQ(HeaderAreaSize(a[0]), a[1]) << a[0];
}

TEST(ArchiveLayout, TheEmptyBoxDropsOutOfUnions) {
    const qkbase::tBoundingBox<double> box(1, 2, 3, 4, 5, 6);
    const qkbase::tBoundingBox<double> united = UnionOf(EmptyBlockBox(), box);
    EXPECT_EQ(united.minX, 1);
    EXPECT_EQ(united.minZ, 3);
    EXPECT_EQ(united.maxY, 5);
    // Inverted bounds lose against real coordinates in a union's min and max.
    EXPECT_EQ(EmptyBlockBox().minX, 1e301);
    EXPECT_EQ(EmptyBlockBox().maxZ, -1e301);
}

}  // namespace
