/*
 * Checks the shuffle that reorders the points of a block and the lookup table that tells where
 * each point went. Test points carry their original index in a coordinate, so a shuffled block can
 * be read back as a permutation. The seeded shuffle depends on the point count alone, which is why
 * the table can be computed without the points; archives rely on that order, so it is pinned to
 * fixed numbers. The draws beneath it are pinned separately, and the unseeded shuffle is only
 * required to be some other permutation.
 */
#include "build/block_shuffle.h"

#include "foundation/point_types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

using namespace nebu;

// Points whose x coordinate is their index, so a shuffled block shows where
// each point came from.
std::vector<Point> IndexedPoints(std::uint32_t count) {
    std::vector<Point> points(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        // A float holds whole numbers exactly up to 2^24, far above the largest count used here,
        // so the index survives the trip through x. The other fields are the same for each point.
        points[i] = Point{static_cast<float>(i), 0.5f, -1.0f, qkbase::HNormalRGB::FromColour(1, 2, 3)};
    }
    return points;
}

// Reads the indices back: entry k is the original index of the point now at position k.
std::vector<std::uint32_t> SourceIndices(const std::vector<Point>& points) {
    std::vector<std::uint32_t> indices;
    for (const Point& point : points) indices.push_back(static_cast<std::uint32_t>(point.x));
    return indices;
}

// Expected values in this file come from an independent implementation of
// the Mersenne Twister and the draw rule.

TEST(ShuffleDraws, DrawsMatchPinnedSequences) {
    struct Case {
        std::uint32_t seed;
        // The largest value a draw may give, so there are m = i + 1 possible results, from 0 to i.
        std::uint32_t i;
        std::vector<std::uint32_t> draws;
    };
    const Case cases[] = {
        {2024, 6, {6, 0, 3, 5, 0, 5, 4, 4, 3, 2, 6, 4}},
        // m = 2^31 + 1 rejects every output of 2^31 + 1 or more.
        {7, 0x80000000u, {327741615, 976413892, 1369975286, 1882953283, 1956722279, 1322904761, 1133316631, 372560217}},
        {3, 0x80000000u, {303761048, 1249426360, 521102280, 1877166739, 80522091, 539384825, 174507689, 890101386}},
        // m = 2^31 tiles the outputs exactly, so nothing is rejected.
        {7, 0x7FFFFFFFu,
         {327741615, 976413892, 1202242073, 1369975286, 1882953283, 2053951699, 959775639, 1956722279}},
        {11, 0xFFFFFFFEu, {774252441, 293375679, 83645520, 2854952027}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "seed " << c.seed << ", i " << c.i);
        // One generator serves the whole case, so the draws are consecutive and a rejected output
        // shifts those after it. With seed 7, 1202242073 comes third for m = 2^31; for m = 2^31 +
        // 1 that draw is missing and 1369975286 takes its place.
        ShuffleDraws draws(c.seed);
        for (std::uint32_t expected : c.draws) EXPECT_EQ(draws.Draw(c.i), expected);
    }
}

TEST(BlockShuffle, SeededShufflesMatchPinnedOrders) {
    // `order` is the source index at each position after the shuffle.
    struct Case {
        std::uint32_t count;
        std::vector<std::uint32_t> order;
        // The inverse of `order`: lut[p] is the new position of point p. For 3 points, order {2,
        // 0, 1} puts point 2 at position 0, point 0 at 1 and point 1 at 2, which gives lut {1, 2,
        // 0}.
        std::vector<unsigned int> lut;
    };
    const Case cases[] = {
        {2, {1, 0}, {1, 0}},
        {3, {2, 0, 1}, {1, 2, 0}},
        {10, {9, 2, 6, 8, 5, 0, 1, 4, 3, 7}, {5, 6, 1, 8, 7, 4, 2, 9, 3, 0}},
        {17,
         {4, 5, 10, 0, 6, 14, 13, 7, 9, 12, 8, 15, 3, 2, 11, 1, 16},
         {3, 15, 13, 12, 0, 1, 4, 7, 10, 8, 2, 14, 9, 6, 5, 11, 16}},
        {1000,
         {612, 193, 658, 635, 15, 525, 604, 965, 968, 171, 396, 251, 702, 450, 104, 583, 401, 479, 557, 631},
         {193, 243, 842, 791, 972, 291, 27, 150, 324, 732, 801, 102, 277, 280, 577, 4, 351, 754, 878, 701}},
        {4096,
         {1535, 1691, 542, 3821, 3716, 1789, 2268, 1336, 1560, 2726, 249, 224, 233, 678, 1337, 741, 3766, 298, 733,
          3208},
         {886, 2833, 3009, 811, 756, 1273, 2563, 3743, 2219, 977, 2456, 3691, 2376, 556, 2647, 3833, 1305, 1620, 2679,
          2407}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "count " << c.count);
        std::vector<Point> points = IndexedPoints(c.count);
        ShufflePoints(points.data(), c.count, true);
        const std::vector<std::uint32_t> order = SourceIndices(points);
        // The cases of 1000 and 4096 points list just their first 20 entries, so only as many
        // entries as the case holds are compared.
        EXPECT_EQ(std::vector<std::uint32_t>(order.begin(), order.begin() + c.order.size()), c.order);

        std::vector<unsigned int> lut;
        ComputeShuffleLUT(lut, c.count);
        ASSERT_EQ(lut.size(), c.count);
        EXPECT_EQ(std::vector<unsigned int>(lut.begin(), lut.begin() + c.lut.size()), c.lut);
    }
}

TEST(BlockShuffle, SeededShuffleIsThePermutationTheLUTDescribes) {
    std::vector<std::uint32_t> counts;
    // Each small count, including 0 and 1 where nothing can move, then some larger ones; 65537
    // needs indices beyond 16 bits.
    for (std::uint32_t count = 0; count <= 300; ++count) counts.push_back(count);
    counts.insert(counts.end(), {1023, 4096, 65537});
    for (std::uint32_t count : counts) {
        SCOPED_TRACE(testing::Message() << "count " << count);
        const std::vector<Point> original = IndexedPoints(count);
        std::vector<Point> points = original;
        ShufflePoints(points.data(), count, true);

        std::vector<std::uint32_t> sorted = SourceIndices(points);
        std::sort(sorted.begin(), sorted.end());
        // Sorted, the indices must again be 0 to count - 1, so no point was lost or doubled.
        ASSERT_EQ(sorted, SourceIndices(original));

        std::vector<unsigned int> lut;
        ComputeShuffleLUT(lut, count);
        ASSERT_EQ(lut.size(), count);
        for (std::uint32_t i = 0; i < count; ++i) {
            // Checked before the entry is used as an index on the next line.
            ASSERT_LT(lut[i], count);
            ASSERT_EQ(points[lut[i]].x, original[i].x) << "point " << i;
        }
    }
}

TEST(BlockShuffle, LUTOfNoneOrOnePointReplacesWhatWasThere) {
    std::vector<unsigned int> lut = {7, 8, 9};
    ComputeShuffleLUT(lut, 0);
    EXPECT_TRUE(lut.empty());
    // Filled again because the first call emptied it; the second must also start from old entries.
    lut = {7, 8, 9};
    ComputeShuffleLUT(lut, 1);
    EXPECT_EQ(lut, std::vector<unsigned int>{0});
}

TEST(BlockShuffle, BlocksOfEqualSizeAreShuffledAlike) {
    constexpr std::uint32_t kCount = 500;
    // The second block holds other values in reverse, tagged by their index in y.
    std::vector<Point> first = IndexedPoints(kCount);
    std::vector<Point> second(kCount);
    for (std::uint32_t i = 0; i < kCount; ++i) {
        // x falls from 1500 in steps of 3, unlike the rising x of the first block, so a shuffle
        // that looked at the values would treat the two differently.
        second[i] = Point{static_cast<float>(kCount - i) * 3.0f, static_cast<float>(i), 9.0f,
                          qkbase::HNormalRGB::FromColour(200, 100, 50)};
    }
    ShufflePoints(first.data(), kCount, true);
    ShufflePoints(second.data(), kCount, true);
    // Both sides are the original index of the point at position k, each from its own block. Equal
    // at each position, they show that the order follows from the count alone.
    for (std::uint32_t k = 0; k < kCount; ++k) ASSERT_EQ(second[k].y, first[k].x) << "position " << k;
}

// A ranked point is larger than a plain one. Each field gets a value derived from the index, so a
// field left behind or mixed with another point's shows up.
TEST(BlockShuffle, RankedPointsMoveWhole) {
    constexpr std::uint32_t kCount = 50;
    std::vector<RankedPoint> original(kCount);
    for (std::uint32_t i = 0; i < kCount; ++i) {
        RankedPoint& point = original[i];
        point.x = static_cast<float>(i);
        point.y = static_cast<float>(i) * 2.0f;
        point.z = static_cast<float>(i) * -3.0f;
        // i stays below 50, so the colours up to v + 2 = 51 fit in a byte, and i * 100 = 4900 at
        // most fits in the 16-bit normal below.
        const auto v = static_cast<std::uint8_t>(i);
        point.attribute.attribute = qkbase::HNormalRGB::FromColour(v, v + 1, v + 2);
        point.attribute.attribute.normalU = static_cast<std::int16_t>(i * 100);
        point.attribute.attribute.normalV = static_cast<std::int16_t>(-static_cast<int>(i));
        // Above 2^40, so a rank cut to 32 bits on the way would no longer match.
        point.attribute.rank = (std::int64_t{1} << 40) + i;
    }
    std::vector<RankedPoint> points = original;
    ShufflePoints(points.data(), kCount, true);

    std::vector<unsigned int> lut;
    ComputeShuffleLUT(lut, kCount);
    for (std::uint32_t i = 0; i < kCount; ++i) {
        SCOPED_TRACE(testing::Message() << "point " << i);
        // The table is computed from the count, yet it must locate ranked points just as it does
        // plain ones.
        const RankedPoint& moved = points[lut[i]];
        EXPECT_EQ(moved.x, original[i].x);
        EXPECT_EQ(moved.y, original[i].y);
        EXPECT_EQ(moved.z, original[i].z);
        EXPECT_EQ(moved.attribute.attribute.red, original[i].attribute.attribute.red);
        EXPECT_EQ(moved.attribute.attribute.green, original[i].attribute.attribute.green);
        EXPECT_EQ(moved.attribute.attribute.blue, original[i].attribute.attribute.blue);
        EXPECT_EQ(moved.attribute.attribute.normalU, original[i].attribute.attribute.normalU);
        EXPECT_EQ(moved.attribute.attribute.normalV, original[i].attribute.attribute.normalV);
        EXPECT_EQ(moved.attribute.rank, original[i].attribute.rank);
    }
}

TEST(BlockShuffle, UnseededShuffleIsAnotherPermutation) {
    constexpr std::uint32_t kCount = 1000;
    std::vector<Point> seeded = IndexedPoints(kCount);
    ShufflePoints(seeded.data(), kCount, true);
    std::vector<Point> unseeded = IndexedPoints(kCount);
    ShufflePoints(unseeded.data(), kCount, false);

    std::vector<std::uint32_t> sorted = SourceIndices(unseeded);
    std::sort(sorted.begin(), sorted.end());
    // Without the fixed seed the order is not known in advance, so only the set of indices can be
    // compared.
    EXPECT_EQ(sorted, SourceIndices(IndexedPoints(kCount)));
    // Only a random seed equal to the count could reproduce the seeded order.
    EXPECT_NE(SourceIndices(unseeded), SourceIndices(seeded));
}

}  // namespace
