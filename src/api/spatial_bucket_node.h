// A tree that sorts streamed points into spatially coherent buckets.
//
// Points go into leaves of at most 131072 points. A full leaf is split at the
// median of its longest axis (ties: x before y before z) into a low and a
// high child; later points go low when they lie strictly below the pivot on
// that axis, high otherwise. Each node's box and count cover every point
// routed through it. Only x, y and z are read; points are copied whole.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace nebu {

template <class P>
class SpatialBucketNode {
public:
    static constexpr std::size_t kLeafCapacity = 131072;

    enum class Axis : std::uint8_t { X, Y, Z };

    void Insert(const P& point) {
        SpatialBucketNode* node = this;
        for (;;) {
            if (node->points.size() >= kLeafCapacity) node->Split();
            if (node->low) {
                node->Widen(point);
                ++node->count;
                node = Below(point, node->pivot, node->splitAxis) ? node->low.get() : node->high.get();
                continue;
            }
            if (node->points.empty()) node->ResetBox(point);
            node->points.push_back(point);
            node->Widen(point);
            ++node->count;
            return;
        }
    }

    template <class Iterator>
    void Insert(Iterator first, Iterator last) {
        for (; first != last; ++first) Insert(*first);
    }

    // Calls `callback` with the points of every non-empty leaf, low side
    // before high side at every split. The callback may reorder the points.
    void Visit(const std::function<void(std::vector<P>&)>& callback) {
        if (low) low->Visit(callback);
        if (high) high->Visit(callback);
        if (!points.empty()) callback(points);
    }

    // Drops every point and child. The box is reset by the next insertion.
    void Clear() {
        low.reset();
        high.reset();
        points.clear();
        count = 0;
    }

    // Points inserted through this node since it was last cleared.
    std::uint64_t Count() const { return count; }
    bool IsLeaf() const { return !low; }
    Axis SplitAxis() const { return splitAxis; }

private:
    static float Coordinate(const P& point, Axis axis) {
        return axis == Axis::X ? point.x : axis == Axis::Y ? point.y : point.z;
    }

    // Whether `a` lies strictly below `b` on the axis.
    static bool Below(const P& a, const P& b, Axis axis) { return Coordinate(a, axis) < Coordinate(b, axis); }

    void ResetBox(const P& point) {
        boxMin[0] = boxMax[0] = point.x;
        boxMin[1] = boxMax[1] = point.y;
        boxMin[2] = boxMax[2] = point.z;
    }

    // A NaN coordinate compares false both ways and leaves the box as it is.
    void Widen(const P& point) {
        const float coordinates[3] = {point.x, point.y, point.z};
        for (int axis = 0; axis < 3; ++axis) {
            if (boxMin[axis] > coordinates[axis]) boxMin[axis] = coordinates[axis];
            if (coordinates[axis] > boxMax[axis]) boxMax[axis] = coordinates[axis];
        }
    }

    void Split() {
        const float ex = std::fabs(boxMax[0] - boxMin[0]);
        const float ey = std::fabs(boxMax[1] - boxMin[1]);
        const float ez = std::fabs(boxMax[2] - boxMin[2]);
        const float longest = std::max(ex, std::max(ey, ez));
        splitAxis = longest == ex ? Axis::X : longest == ey ? Axis::Y : Axis::Z;

        // NaN coordinates sort after every number, so the order stays strict
        // and weak; routing sends them high.
        const Axis axis = splitAxis;
        std::sort(points.begin(), points.end(), [axis](const P& a, const P& b) {
            const float ca = Coordinate(a, axis);
            const float cb = Coordinate(b, axis);
            return ca < cb || (std::isnan(cb) && !std::isnan(ca));
        });
        const std::size_t half = points.size() / 2;
        pivot = points[half];

        low = std::make_unique<SpatialBucketNode>();
        high = std::make_unique<SpatialBucketNode>();
        low->Insert(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(half));
        high->Insert(points.begin() + static_cast<std::ptrdiff_t>(half), points.end());
        std::vector<P>().swap(points);
    }

    std::unique_ptr<SpatialBucketNode> high;
    std::unique_ptr<SpatialBucketNode> low;
    std::vector<P> points;
    float boxMin[3] = {0, 0, 0};
    float boxMax[3] = {0, 0, 0};
    std::uint64_t count = 0;
    Axis splitAxis = Axis::X;
    P pivot{};
};

}  // namespace nebu
