// A tree that sorts streamed points into spatially coherent buckets.
//
// Points go into leaves of at most 131072 points. A full leaf is split at the
// median of its longest axis (ties: x before y before z) into a low and a
// high child; later points go low when they lie strictly below the pivot on
// that axis, high otherwise. Each node counts every point routed through it;
// each leaf keeps the box of its points. Only x, y and z are read; points are
// copied whole.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace nebu {

template <class P>
class SpatialBucketNode {
public:
    static constexpr std::size_t kLeafCapacity = 131072;

    enum class Axis : std::uint8_t { X, Y, Z };

    void Insert(const P& point) { Settle(this, point); }

    // Routes the points eight at a time, side by side, so that their walks
    // down the tree overlap; each then settles in order exactly as if it had
    // been inserted alone (a point whose leaf was split by an earlier one
    // walks on from there).
    template <class Iterator>
    void Insert(Iterator first, Iterator last) {
        constexpr int kBatch = 8;
        while (last - first >= kBatch) {
            SpatialBucketNode* nodes[kBatch];
            for (SpatialBucketNode*& node : nodes) node = this;
            for (bool descending = true; descending;) {
                descending = false;
                for (int k = 0; k < kBatch; ++k) {
                    if (!nodes[k]->children[kLow]) continue;
                    descending = true;
                    nodes[k] = nodes[k]->Step(first[k]);
                }
            }
            for (int k = 0; k < kBatch; ++k) Settle(nodes[k], first[k]);
            first += kBatch;
        }
        for (; first != last; ++first) Insert(*first);
    }

    // Calls `callback` with the points of every non-empty leaf, low side
    // before high side at every split. The callback may reorder the points.
    void Visit(const std::function<void(std::vector<P>&)>& callback) {
        for (const auto& child : children) {
            if (child) child->Visit(callback);
        }
        if (!points.empty()) callback(points);
    }

    // Drops every point and child. The box is reset by the next insertion.
    void Clear() {
        children[kLow].reset();
        children[kHigh].reset();
        points.clear();
        count = 0;
    }

    // Points inserted through this node since it was last cleared.
    std::uint64_t Count() const { return count; }
    bool IsLeaf() const { return !children[kLow]; }
    Axis SplitAxis() const { return splitAxis; }

private:
    static constexpr std::size_t kLow = 0;
    static constexpr std::size_t kHigh = 1;

    // One step down from an inner node. Inner nodes keep counting but not
    // widening their boxes: only a leaf's box is read, to choose its split
    // axis. The side is an index rather than a branch, as it is as good as
    // random.
    SpatialBucketNode* Step(const P& point) {
        ++count;
        return children[Coordinate(point, splitAxis) < pivotCoordinate ? kLow : kHigh].get();
    }

    // Walks on from `node` to the point's leaf, splitting a full one on the
    // way, and appends the point there.
    static void Settle(SpatialBucketNode* node, const P& point) {
        for (;;) {
            while (node->children[kLow]) node = node->Step(point);
            // Only leaves hold points, so only a leaf can be full.
            if (node->points.size() < kLeafCapacity) break;
            node->Split();
        }
        if (node->points.empty()) node->ResetBox(point);
        node->points.push_back(point);
        node->Widen(point);
        ++node->count;
    }

    // x, y and z lie one after another, so the axis picks one by offset
    // without a branch.
    static float Coordinate(const P& point, Axis axis) {
        static_assert(offsetof(P, y) == offsetof(P, x) + sizeof(float) && offsetof(P, z) == offsetof(P, y) + sizeof(float),
                      "coordinates are consecutive floats");
        float value;
        std::memcpy(&value, reinterpret_cast<const char*>(&point) + offsetof(P, x) + sizeof(float) * static_cast<std::size_t>(axis),
                    sizeof value);
        return value;
    }

    void ResetBox(const P& point) {
        boxMin[0] = boxMax[0] = point.x;
        boxMin[1] = boxMax[1] = point.y;
        boxMin[2] = boxMax[2] = point.z;
    }

    // A NaN coordinate compares false both ways and leaves the box as it is.
    void Widen(const P& point) {
        boxMin[0] = point.x < boxMin[0] ? point.x : boxMin[0];
        boxMin[1] = point.y < boxMin[1] ? point.y : boxMin[1];
        boxMin[2] = point.z < boxMin[2] ? point.z : boxMin[2];
        boxMax[0] = point.x > boxMax[0] ? point.x : boxMax[0];
        boxMax[1] = point.y > boxMax[1] ? point.y : boxMax[1];
        boxMax[2] = point.z > boxMax[2] ? point.z : boxMax[2];
    }

    // The coordinate as an unsigned key in the same order: negative values
    // reversed below positive ones, every NaN above all numbers.
    static std::uint32_t SortKey(float value) {
        if (std::isnan(value)) return 0xFFFFFFFF;
        std::uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
    }

    void Split() {
        const float ex = std::fabs(boxMax[0] - boxMin[0]);
        const float ey = std::fabs(boxMax[1] - boxMin[1]);
        const float ez = std::fabs(boxMax[2] - boxMin[2]);
        const float longest = std::max(ex, std::max(ey, ez));
        splitAxis = longest == ex ? Axis::X : longest == ey ? Axis::Y : Axis::Z;

        // The children hold the lower and the upper half of the points in
        // ascending order on the split axis. Only the median matters for
        // that: it is selected on the keys, and one pass then deals the
        // points out in their insertion order, so a split gives the same
        // leaves on every platform. Points equal to the median fill the low
        // half up in insertion order; the first one left over is the pivot.
        const std::size_t size = points.size();
        const std::size_t half = size / 2;
        thread_local std::vector<std::uint32_t> keys;  // reused: a fresh buffer would be paged in anew
        keys.resize(size);
        for (std::size_t i = 0; i < size; ++i) keys[i] = SortKey(Coordinate(points[i], splitAxis));
        const std::uint32_t median = KeyOfRank(keys, half);
        std::size_t equalToLow = half - static_cast<std::size_t>(std::count_if(
                                            keys.begin(), keys.end(), [median](std::uint32_t key) { return key < median; }));

        children[kLow] = std::make_unique<SpatialBucketNode>();
        children[kHigh] = std::make_unique<SpatialBucketNode>();
        SpatialBucketNode* const sides[2] = {children[kLow].get(), children[kHigh].get()};
        sides[kLow]->points.reserve(half);
        sides[kHigh]->points.reserve(size - half);
        bool pivotTaken = false;
        for (std::size_t i = 0; i < size; ++i) {
            const std::uint32_t key = keys[i];
            bool goesLow = key < median;
            if (key == median) {
                goesLow = equalToLow != 0;
                if (goesLow) {
                    --equalToLow;
                } else if (!pivotTaken) {
                    pivot = points[i];
                    pivotCoordinate = Coordinate(pivot, splitAxis);
                    pivotTaken = true;
                }
            }
            sides[goesLow ? kLow : kHigh]->AppendToLeaf(points[i]);
        }
        std::vector<P>().swap(points);
    }

    // The key of the given rank (0 = smallest) among `keys`, by radix
    // selection over digits of 11, 11 and 10 bits.
    static std::uint32_t KeyOfRank(const std::vector<std::uint32_t>& keys, std::size_t rank) {
        std::uint32_t prefix = 0;
        std::uint32_t prefixMask = 0;
        for (const int shift : {21, 10, 0}) {
            const std::uint32_t digitMask = shift == 0 ? 0x3FF : 0x7FF;
            std::size_t counts[0x800] = {};
            for (const std::uint32_t key : keys) {
                if ((key & prefixMask) == prefix) ++counts[(key >> shift) & digitMask];
            }
            std::uint32_t digit = 0;
            while (rank >= counts[digit]) rank -= counts[digit++];
            prefix |= digit << shift;
            prefixMask |= digitMask << shift;
        }
        return prefix;
    }

    void AppendToLeaf(const P& point) {
        if (points.empty()) ResetBox(point);
        points.push_back(point);
        Widen(point);
        ++count;
    }

    // The low child holds the first half of the sorted points at the split,
    // the high child the pivot and the rest.
    std::unique_ptr<SpatialBucketNode> children[2];
    std::vector<P> points;
    float boxMin[3] = {0, 0, 0};
    float boxMax[3] = {0, 0, 0};
    std::uint64_t count = 0;
    Axis splitAxis = Axis::X;
    P pivot{};
    float pivotCoordinate = 0;  // the pivot's coordinate on the split axis
};

}  // namespace nebu
