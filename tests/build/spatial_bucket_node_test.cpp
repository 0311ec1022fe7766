#include "build/spatial_bucket_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/compute_pool.h"
#include "foundation/point_types.h"
#include "support/chosen_threads.h"

namespace {

using nebu::test::ChosenThreads;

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

TEST(SpatialBucketNode, PointsEqualOnTheSplitAxisFillTheLowHalfInInsertionOrder) {
    // All equal, and equal on x (the split axis: no extent is longer) with
    // y told apart by its sign alone: the first half goes low, the pivot and
    // the rest high, in order.
    for (const bool signedY : {false, true}) {
        Tree tree;
        for (std::size_t i = 0; i <= kCapacity; ++i) {
            Point point = At(4, signedY && i % 3 == 0 ? -0.0f : 0.0f, 1);
            const auto index = static_cast<std::uint64_t>(i);
            std::memcpy(&point.attribute, &index, sizeof index);
            tree.Insert(point);
        }
        EXPECT_EQ(tree.SplitAxis(), Tree::Axis::X);
        const auto leaves = Leaves(tree);
        ASSERT_EQ(leaves.size(), 2u) << signedY;
        ASSERT_EQ(leaves[0].size(), kCapacity / 2) << signedY;
        ASSERT_EQ(leaves[1].size(), kCapacity / 2 + 1) << signedY;
        std::uint64_t expected = 0;
        for (const auto& leaf : leaves) {
            for (const Point& point : leaf) {
                std::uint64_t index = 0;
                std::memcpy(&index, &point.attribute, sizeof index);
                ASSERT_EQ(index, expected++) << signedY;
            }
        }
    }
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

// The tree as the one-point-at-a-time definition gives it: a binary tree
// walked from the root for every point, a full leaf split when the next
// point reaches it.
class ReferenceTree {
public:
    void Insert(const Point& point) {
        Node* node = &root;
        for (;;) {
            while (node->low) node = node->plane.GoesLow(point) ? node->low.get() : node->high.get();
            if (!node->leaf.Full()) break;
            node->plane = node->leaf.ChooseSplit();
            node->low = std::make_unique<Node>();
            node->high = std::make_unique<Node>();
            node->leaf.Deal(true, node->high->leaf);
            node->low->leaf = std::move(node->leaf);
        }
        const std::uint32_t first = 0;
        node->leaf.AppendGathered(&point, &first, 1);
    }

    std::vector<std::vector<Point>> Leaves() const {
        std::vector<std::vector<Point>> leaves;
        Collect(root, leaves);
        return leaves;
    }

private:
    struct Node {
        nebu::BucketLeaf<Point> leaf;
        nebu::BucketPlane plane;
        std::unique_ptr<Node> low;
        std::unique_ptr<Node> high;
    };

    static void Collect(const Node& node, std::vector<std::vector<Point>>& leaves) {
        if (node.low) {
            Collect(*node.low, leaves);
            Collect(*node.high, leaves);
        } else if (!node.leaf.points.empty()) {
            leaves.emplace_back(node.leaf.points.begin(), node.leaf.points.end());
        }
    }

    Node root;
};

bool SameLeaves(const std::vector<std::vector<Point>>& a, const std::vector<std::vector<Point>>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].size() != b[i].size() || std::memcmp(a[i].data(), b[i].data(), a[i].size() * sizeof(Point)) != 0) return false;
    }
    return true;
}

struct Adversary {
    const char* name;
    std::function<Point(std::size_t, std::mt19937&)> make;
};

// Inputs that degenerate the splits: equal points, equal coordinates on
// the longest axis, NaNs, signed zeros (equal as floats, apart as keys),
// sorted runs both ways, and runs of duplicates. Every point's attribute
// holds its index, so a point out of order shows.
std::vector<Adversary> Adversaries() {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto uniform = [](std::mt19937& random) { return std::uniform_real_distribution<float>(0, 100)(random); };
    return {
        {"identical", [](std::size_t, std::mt19937&) { return At(4, 4, 4); }},
        {"equal x on the longest axis",
         [=](std::size_t, std::mt19937& random) { return At(7, 0.01f * uniform(random), 0.01f * uniform(random)); }},
        {"NaNs among numbers",
         [=](std::size_t i, std::mt19937& random) {
             const float x = uniform(random);
             return At(i % 3 == 0 ? nan : x, i % 5 == 0 ? nan : 1, i % 7 == 0 ? nan : 0.5f * x);
         }},
        {"signed zeros", [](std::size_t i, std::mt19937&) { return At(i % 3 == 0 ? -0.0f : 0.0f, i % 2 == 0 ? -0.0f : 0.0f, 0); }},
        {"signed zeros among equal and numbers",
         [=](std::size_t i, std::mt19937& random) {
             return i % 2 == 0 ? At(1, 1, 1) : At(i % 3 == 0 ? -0.0f : i % 5 == 0 ? 0.0f : uniform(random), 1, 1);
         }},
        {"ascending", [](std::size_t i, std::mt19937&) { return At(static_cast<float>(i), 0.5f, 0.25f); }},
        {"descending", [](std::size_t i, std::mt19937&) { return At(-static_cast<float>(i), 0.5f, 0.25f); }},
        {"ascending steps of equal points", [](std::size_t i, std::mt19937&) { return At(static_cast<float>(i / 50000), 0, 0); }},
        {"duplicates in random order",
         [](std::size_t, std::mt19937& random) {
             const auto k = static_cast<float>(random() % 64);
             return At(k, 0.5f * k, 0);
         }},
        {"random", [=](std::size_t, std::mt19937& random) { return At(uniform(random), uniform(random), 0.1f * uniform(random)); }},
    };
}

std::vector<Point> PointsOf(const Adversary& adversary, std::size_t count) {
    std::mt19937 random(3);
    std::vector<Point> points(count);
    for (std::size_t i = 0; i < count; ++i) {
        points[i] = adversary.make(i, random);
        const auto index = static_cast<std::uint64_t>(i);
        std::memcpy(&points[i].attribute, &index, sizeof index);
    }
    return points;
}

TEST(SpatialBucketNode, ManyPointsAtOnceLandAsOneAtATimeOnEveryThreadCount) {
    const std::size_t total = 6 * kCapacity + 4321;
    // Calls of every kind: single points, calls below and above the grouped
    // size, and calls that split the leaves they reach many times over.
    const std::vector<std::size_t> calls = {1, 7, 2047, 2048, 100000, 3, 600000, 1 << 20};
    for (const Adversary& adversary : Adversaries()) {
        const std::vector<Point> points = PointsOf(adversary, total);
        ReferenceTree reference;
        for (const Point& point : points) reference.Insert(point);
        const auto expected = reference.Leaves();
        for (const unsigned threads : {1u, 2u, 8u}) {
            ChosenThreads chosen(threads);
            Tree tree;
            std::size_t first = 0;
            for (std::size_t k = 0; first < total; ++k) {
                const std::size_t count = std::min(calls[k % calls.size()], total - first);
                tree.Insert(points.begin() + static_cast<std::ptrdiff_t>(first),
                            points.begin() + static_cast<std::ptrdiff_t>(first + count));
                first += count;
            }
            EXPECT_EQ(tree.Count(), total) << adversary.name << ", " << threads << " threads";
            EXPECT_TRUE(SameLeaves(Leaves(tree), expected)) << adversary.name << ", " << threads << " threads";
        }
    }
}

// Copies of one point split a full leaf into halves call after call; calls
// that end exactly where a split would come, that begin with the leaf more
// than half full, or bring one point of another kind among the copies must
// still land as one point at a time does.
TEST(SpatialBucketNode, CopiesOfOnePointLandAsOneAtATimeAtEveryBoundary) {
    const std::size_t half = kCapacity / 2;
    const std::vector<std::size_t> calls = {kCapacity, half, half, 1, half - 1, 3 * half, 100, half + 5, 2 * kCapacity};
    std::size_t total = 0;
    for (const std::size_t call : calls) total += call;
    for (const bool oneOther : {false, true}) {
        std::vector<Point> points = PointsOf(Adversaries().front(), total);
        // The identical adversary's points, with one signed zero among them.
        if (oneOther) points[kCapacity + half + 7].x = -0.0f;
        for (const unsigned threads : {1u, 8u}) {
            ChosenThreads chosen(threads);
            ReferenceTree reference;
            Tree tree;
            std::size_t first = 0;
            // Compared after every call, as a call may end just where a split would come.
            for (const std::size_t call : calls) {
                for (std::size_t i = first; i < first + call; ++i) reference.Insert(points[i]);
                tree.Insert(points.begin() + static_cast<std::ptrdiff_t>(first),
                            points.begin() + static_cast<std::ptrdiff_t>(first + call));
                first += call;
                EXPECT_TRUE(SameLeaves(Leaves(tree), reference.Leaves()))
                    << oneOther << ", " << threads << " threads, " << first << " points";
            }
        }
    }
}

// Copies of one point in a call that first fills an empty tree, or that
// brings one other point ahead of them, split the leaves they fill as one
// point at a time does.
TEST(SpatialBucketNode, CopiesAfterTheFirstSplitOfACallLandAsOneAtATime) {
    struct Case {
        const char* name;
        std::size_t held;       // copies in the tree before the call
        bool otherFirst;        // the call's first point lies apart
    };
    const Case cases[] = {{"into an empty tree", 0, false},
                          {"after another point, into an empty tree", 0, true},
                          {"after another point, into a full leaf", kCapacity, true}};
    const std::size_t callPoints = 5 * kCapacity + 777;
    for (const Case& c : cases) {
        std::vector<Point> points = PointsOf(Adversaries().front(), c.held + callPoints);
        if (c.otherFirst) points[c.held].x = -1;
        ReferenceTree reference;
        for (const Point& point : points) reference.Insert(point);
        for (const unsigned threads : {1u, 8u}) {
            ChosenThreads chosen(threads);
            Tree tree;
            tree.Insert(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(c.held));
            tree.Insert(points.begin() + static_cast<std::ptrdiff_t>(c.held), points.end());
            EXPECT_TRUE(SameLeaves(Leaves(tree), reference.Leaves())) << c.name << ", " << threads << " threads";
        }
    }
}

// A call that fits in its leaves spreads their points along a new axis, and
// a later call of points back on the old spread splits them: the splits
// must see the box the earlier call grew.
TEST(SpatialBucketNode, AGroupThatFitsItsLeafWidensTheBoxALaterSplitUses) {
    struct Case {
        const char* name;
        float spread[3];  // the middle call's spread on x, y and z
    };
    const Case cases[] = {{"along y", {1, 1000, 0}}, {"along z", {1, 0, 1000}}};
    for (const Case& c : cases) {
        std::mt19937 random(5);
        std::uniform_real_distribution<float> unit(0, 1);
        // A leaf spread over [0, 1) on x, split in two; 50000 points spread
        // as the case says, which fit in the two leaves; then 100000 on x
        // again, which split both.
        const std::vector<std::size_t> calls = {kCapacity + 1, 50000, 100000};
        std::vector<Point> points;
        for (std::size_t k = 0; k < calls.size(); ++k) {
            const float* spread = k == 1 ? c.spread : nullptr;
            for (std::size_t i = 0; i < calls[k]; ++i) {
                points.push_back(spread ? At(spread[0] * unit(random), spread[1] * unit(random), spread[2] * unit(random))
                                        : At(unit(random), 0, 0));
            }
        }
        ReferenceTree reference;
        for (const Point& point : points) reference.Insert(point);
        for (const unsigned threads : {1u, 8u}) {
            ChosenThreads chosen(threads);
            Tree tree;
            std::size_t first = 0;
            for (const std::size_t call : calls) {
                tree.Insert(points.begin() + static_cast<std::ptrdiff_t>(first),
                            points.begin() + static_cast<std::ptrdiff_t>(first + call));
                first += call;
            }
            EXPECT_EQ(Leaves(tree).size(), 4u) << c.name << ", " << threads << " threads";
            EXPECT_TRUE(SameLeaves(Leaves(tree), reference.Leaves())) << c.name << ", " << threads << " threads";
        }
    }
}

TEST(SpatialBucketNode, ATreeRefilledAfterClearMatchesAFreshOne) {
    const std::vector<Point> points = PointsOf(Adversaries().back(), 3 * kCapacity);
    ReferenceTree reference;
    for (const Point& point : points) reference.Insert(point);
    Tree tree;
    tree.Insert(points.begin(), points.end());
    tree.Clear();
    tree.Insert(points.begin(), points.end());
    EXPECT_EQ(tree.Count(), points.size());
    EXPECT_TRUE(SameLeaves(Leaves(tree), reference.Leaves()));
}

}  // namespace
