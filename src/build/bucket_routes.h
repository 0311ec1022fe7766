// The bucket tree's splits laid out flat for routing many points: one array
// of single-pivot steps, each naming the step or leaf below it on either
// side, so that a point's way down is one load per split from memory that
// stays in the cache. Built afresh while the tree stands still; a run of
// splits becomes a balanced search among its pivots.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <cstring>
#include <vector>

#include "build/bucket_leaf.h"

namespace nebu {

class BucketRoutes {
public:
    // References to a step or, with this bit set, to a leaf's index, while
    // the routes are being built.
    static constexpr std::uint32_t kLeafBit = 0x80000000u;

    static std::uint32_t Leaf(std::uint32_t index) { return index | kLeafBit; }

    void Clear() {
        steps.clear();
        firstLeafStep = 0;
    }

    // A step testing `plane`; its sides are set once they are built.
    std::uint32_t AddStep(const BucketPlane& plane) {
        steps.push_back(Step{plane.coordinate, static_cast<std::uint32_t>(plane.axis), {0, 0}});
        return static_cast<std::uint32_t>(steps.size() - 1);
    }

    void SetSides(std::uint32_t step, std::uint32_t low, std::uint32_t high) {
        steps[step].next[0] = low;
        steps[step].next[1] = high;
    }

    // Ends the building: each of the `leafCount` leaves becomes a step that
    // leads to itself on both sides (its pivot is NaN, so every point goes
    // "high"), and references to leaves name those steps. A point's way
    // down then takes no test of whether it has arrived: a lane that reached
    // its leaf stays there while the others go on. Returns the step that
    // `start` (a reference made while building) now names.
    std::uint32_t Seal(std::uint32_t start, std::uint32_t leafCount) {
        firstLeafStep = static_cast<std::uint32_t>(steps.size());
        auto resolved = [&](std::uint32_t reference) {
            return (reference & kLeafBit) != 0 ? firstLeafStep + (reference & ~kLeafBit) : reference;
        };
        for (Step& step : steps) {
            step.next[0] = resolved(step.next[0]);
            step.next[1] = resolved(step.next[1]);
        }
        for (std::uint32_t leaf = 0; leaf < leafCount; ++leaf) {
            const std::uint32_t self = firstLeafStep + leaf;
            steps.push_back(Step{std::numeric_limits<float>::quiet_NaN(), 0, {self, self}});
        }
        return resolved(start);
    }

    // The index of the leaf `point` reaches from the sealed step `start`.
    template <class P>
    std::uint32_t Route(std::uint32_t start, const P& point) const {
        std::uint32_t at = start;
        while (at < firstLeafStep) at = Next(steps[at], point);
        return at - firstLeafStep;
    }

    // Routes points[0..count) from the sealed step `start` into
    // leaves[0..count), several points side by side so that their loads
    // overlap.
    template <class P>
    void RouteAll(std::uint32_t start, const P* points, std::uint32_t count, std::uint32_t* leaves) const {
        constexpr std::uint32_t kLanes = 8;
        const Step* const table = steps.data();
        std::uint32_t i = 0;
        for (; i + kLanes <= count; i += kLanes) {
            // Points at the coordinates of the one before take its way.
            if (i != 0 && AllAt(points + i, kLanes, points[i - 1])) {
                for (std::uint32_t k = 0; k < kLanes; ++k) leaves[i + k] = leaves[i - 1];
                continue;
            }
            // The lanes' places stay in registers: the loop over them is
            // unrolled, and each lane's point lies at a fixed distance from
            // the first.
            std::uint32_t at[kLanes];
            for (std::uint32_t& lane : at) lane = start;
            const char* const lanes = reinterpret_cast<const char*>(points + i) + offsetof(P, x);
            for (bool descending = start < firstLeafStep; descending;) {
                std::uint32_t lowest = 0xFFFFFFFFu;
#pragma GCC unroll 8
                for (std::uint32_t k = 0; k < kLanes; ++k) {
                    const Step& step = table[at[k]];
                    float coordinate;
                    std::memcpy(&coordinate, lanes + k * sizeof(P) + sizeof(float) * step.axis, sizeof coordinate);
                    at[k] = step.next[coordinate < step.pivot ? 0 : 1];
                    lowest = std::min(lowest, at[k]);
                }
                descending = lowest < firstLeafStep;
            }
            for (std::uint32_t k = 0; k < kLanes; ++k) leaves[i + k] = at[k] - firstLeafStep;
        }
        for (; i < count; ++i) leaves[i] = Route(start, points[i]);
    }

private:
    template <class P>
    static bool AllAt(const P* points, std::uint32_t count, const P& place) {
        for (std::uint32_t k = 0; k < count; ++k) {
            if (std::memcmp(&points[k].x, &place.x, sizeof(float)) != 0 || std::memcmp(&points[k].y, &place.y, sizeof(float)) != 0 ||
                std::memcmp(&points[k].z, &place.z, sizeof(float)) != 0) {
                return false;
            }
        }
        return true;
    }

    struct Step {
        float pivot;
        std::uint32_t axis;  // a BucketAxis, as the index of the coordinate
        std::uint32_t next[2];  // below the pivot, and not
    };

    template <class P>
    static std::uint32_t Next(const Step& step, const P& point) {
        return step.next[BucketCoordinate(point, static_cast<BucketAxis>(step.axis)) < step.pivot ? 0 : 1];
    }

    std::vector<Step> steps;
    // Steps from here on are the leaves, in order.
    std::uint32_t firstLeafStep = 0;
};

}  // namespace nebu
