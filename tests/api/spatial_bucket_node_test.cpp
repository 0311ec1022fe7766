#include "api/spatial_bucket_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "foundation/point_types.h"

namespace {

using nebu::Point;
using Tree = nebu::SpatialBucketNode<Point>;
constexpr std::size_t kCapacity = Tree::kLeafCapacity;

Point At(float x, float y, float z) { return Point{x, y, z, {}}; }

std::vector<std::vector<Point>> Leaves(Tree& tree) {
    std::vector<std::vector<Point>> leaves;
    tree.Visit([&](Tree::Points& leaf) { leaves.emplace_back(leaf.begin(), leaf.end()); });
    return leaves;
}

// Points spread over the axes by the given steps, in a scrambled order.
void InsertSpread(Tree& tree, std::size_t count, float dx, float dy, float dz) {
    for (std::size_t k = 0; k < count; ++k) {
        const auto i = static_cast<float>((k * 7919) % count);
        tree.Insert(At(dx * i, dy * i, dz * i));
    }
}

TEST(SpatialBucketNode, AFullLeafSplitsAtTheNextPoint) {
    Tree tree;
    InsertSpread(tree, kCapacity, 1, 0, 0);
    EXPECT_TRUE(tree.IsLeaf());
    EXPECT_EQ(Leaves(tree).size(), 1u);
    EXPECT_EQ(tree.Count(), kCapacity);

    tree.Insert(At(-1, 0, 0));
    EXPECT_FALSE(tree.IsLeaf());
    const auto leaves = Leaves(tree);
    ASSERT_EQ(leaves.size(), 2u);
    EXPECT_EQ(leaves[0].size(), kCapacity / 2 + 1);  // the new point lies below the pivot
    EXPECT_EQ(leaves[1].size(), kCapacity / 2);
    EXPECT_EQ(tree.Count(), kCapacity + 1);
}

TEST(SpatialBucketNode, LowLeavesComeFirstAndHoldThePointsBelowThePivot) {
    Tree tree;
    InsertSpread(tree, kCapacity + 1, 0, 0, 1);
    EXPECT_EQ(tree.SplitAxis(), Tree::Axis::Z);
    const auto leaves = Leaves(tree);
    ASSERT_EQ(leaves.size(), 2u);
    float lowMax = -1;
    float highMin = std::numeric_limits<float>::max();
    for (const Point& p : leaves[0]) lowMax = std::max(lowMax, p.z);
    for (const Point& p : leaves[1]) highMin = std::min(highMin, p.z);
    EXPECT_LT(lowMax, highMin);
    EXPECT_EQ(highMin, static_cast<float>((kCapacity + 1) / 2));
}

TEST(SpatialBucketNode, TheLongestAxisWinsAndTiesGoToXThenY) {
    struct Case {
        float dx, dy, dz;
        Tree::Axis axis;
    };
    for (const Case& c : {Case{1, 2, 3, Tree::Axis::Z}, Case{2, 2, 1, Tree::Axis::X}, Case{1, 2, 2, Tree::Axis::Y},
                          Case{0, 0, 0, Tree::Axis::X}, Case{3, 1, 3, Tree::Axis::X}}) {
        Tree tree;
        InsertSpread(tree, kCapacity + 1, c.dx, c.dy, c.dz);
        EXPECT_EQ(tree.SplitAxis(), c.axis) << c.dx << "," << c.dy << "," << c.dz;
    }
}

TEST(SpatialBucketNode, EqualPointsNeverOverfillALeaf) {
    Tree tree;
    const std::size_t total = 3 * kCapacity + 5;
    for (std::size_t i = 0; i < total; ++i) tree.Insert(At(4, 4, 4));
    std::size_t sum = 0;
    for (const auto& leaf : Leaves(tree)) {
        EXPECT_LE(leaf.size(), kCapacity);
        sum += leaf.size();
    }
    EXPECT_EQ(sum, total);
    EXPECT_EQ(tree.Count(), total);
}

TEST(SpatialBucketNode, NaNCoordinatesAreKeptWithoutBreakingTheSplit) {
    Tree tree;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t i = 0; i <= kCapacity; ++i) {
        tree.Insert(i % 3 == 0 ? At(nan, 0, 0) : At(static_cast<float>(i), 0, 0));
    }
    std::size_t sum = 0;
    for (const auto& leaf : Leaves(tree)) sum += leaf.size();
    EXPECT_EQ(sum, kCapacity + 1);
}

TEST(SpatialBucketNode, ClearEmptiesTheTreeForReuse) {
    Tree tree;
    InsertSpread(tree, kCapacity + 10, 1, 1, 1);
    tree.Clear();
    EXPECT_EQ(tree.Count(), 0u);
    EXPECT_TRUE(tree.IsLeaf());
    EXPECT_TRUE(Leaves(tree).empty());
    tree.Insert(At(1, 2, 3));
    const auto leaves = Leaves(tree);
    ASSERT_EQ(leaves.size(), 1u);
    EXPECT_EQ(leaves[0][0].y, 2.0f);
}

TEST(SpatialBucketNode, RankedPointsMoveWhole) {
    nebu::SpatialBucketNode<nebu::RankedPoint> tree;
    for (std::int64_t i = 0; i <= static_cast<std::int64_t>(kCapacity); ++i) {
        tree.Insert(nebu::RankedPoint{static_cast<float>(i), 0, 0, nebu::HNormalRGBRank{{}, i}});
    }
    tree.Visit([](nebu::SpatialBucketNode<nebu::RankedPoint>::Points& leaf) {
        for (const auto& p : leaf) ASSERT_EQ(static_cast<std::int64_t>(p.x), p.attribute.rank);
    });
}

}  // namespace
