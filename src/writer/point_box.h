// The box the engine stores for a block: on each axis the bounds of its
// points, folded in order. The first point opens the bounds and a later one
// widens them only when it lies strictly beyond, so a NaN in the first point
// leaves NaN bounds on that axis, other NaNs are passed over, and of equal
// values (0 and -0) the first is kept.
//
// Parts of a block folded on their own and joined in order give exactly the
// box of the whole block: each part keeps the bounds of its values that are
// not NaN, and the first point's NaNs are applied at the end.
#pragma once

#include <cmath>
#include <cstdint>

#include <nebuapi/bounding_box.h>

#include "foundation/point_types.h"

namespace nebu {

class PointBoxFold {
public:
    // Folds in the points that follow those folded so far.
    void Add(const Point* points, std::uint64_t count) {
        for (int axis = 0; axis < 3; ++axis) axes[axis].Add(points, count, axis);
    }

    // Folds in the fold of the points that follow these.
    void Join(const PointBoxFold& later) {
        for (int axis = 0; axis < 3; ++axis) axes[axis].Join(later.axes[axis]);
    }

    // The box of the folded points, of which `first` was the first.
    qkbase::tBoundingBox<double> BoxStartingWith(const Point& first) const {
        const float start[3] = {first.x, first.y, first.z};
        float low[3];
        float high[3];
        for (int axis = 0; axis < 3; ++axis) {
            low[axis] = std::isnan(start[axis]) ? start[axis] : axes[axis].low;
            high[axis] = std::isnan(start[axis]) ? start[axis] : axes[axis].high;
        }
        qkbase::tBoundingBox<double> box;
        box.minX = low[0], box.minY = low[1], box.minZ = low[2];
        box.maxX = high[0], box.maxY = high[1], box.maxZ = high[2];
        return box;
    }

private:
    struct Bounds {
        bool seen = false;
        float low = 0;
        float high = 0;

        static float On(const Point& point, int axis) { return axis == 0 ? point.x : axis == 1 ? point.y : point.z; }

        void Add(const Point* points, std::uint64_t count, int axis) {
            std::uint64_t i = 0;
            for (; !seen && i < count; ++i) {
                const float value = On(points[i], axis);
                if (std::isnan(value)) continue;
                low = high = value;
                seen = true;
            }
            // A NaN compares false both ways and changes nothing.
            for (; i < count; ++i) {
                const float value = On(points[i], axis);
                low = value < low ? value : low;
                high = value > high ? value : high;
            }
        }

        void Join(const Bounds& later) {
            if (!later.seen) return;
            if (!seen) {
                *this = later;
                return;
            }
            low = later.low < low ? later.low : low;
            high = later.high > high ? later.high : high;
        }
    };

    Bounds axes[3];
};

}  // namespace nebu
