/*
 * Checks that a bounding box folded from consecutive parts of a point list, joined in order, has
 * the same bits as the box from one pass over the list. The one-pass loop is the reference, and
 * its result depends on order where coordinates are NaN or zeros of either sign. Each set of
 * points is therefore cut at every pair of positions, folded part by part, joined, and completed
 * with the first point before the comparison.
 */
#include "writer/point_box.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using nebu::Point;
using nebu::PointBoxFold;
using Box = qkbase::tBoundingBox<double>;

// The stored box as one pass over the points computes it.
Box OnePass(const std::vector<Point>& points) {
    // Needs at least one point. A NaN here stays to the end, since every comparison with it is
    // false.
    float minX = points[0].x, minY = points[0].y, minZ = points[0].z;
    float maxX = minX, maxY = minY, maxZ = minZ;
    for (const Point& p : points) {
        // A later NaN, or a zero of the other sign, does not compare as less or greater, so the
        // value held stays: 2, nan, nan, -1, nan gives -1 to 2.
        minX = p.x < minX ? p.x : minX;
        maxX = p.x > maxX ? p.x : maxX;
        minY = p.y < minY ? p.y : minY;
        maxY = p.y > maxY ? p.y : maxY;
        minZ = p.z < minZ ? p.z : minZ;
        maxZ = p.z > maxZ ? p.z : maxZ;
    }
    Box box;
    box.minX = minX, box.minY = minY, box.minZ = minZ;
    box.maxX = maxX, box.maxY = maxY, box.maxZ = maxZ;
    return box;
}

// Byte for byte, so that NaN equals NaN and -0 differs from 0.
bool SameBox(const Box& a, const Box& b) {
    // Copying the six values into arrays keeps the comparison independent of how the box type is
    // laid out.
    const double left[6] = {a.minX, a.minY, a.minZ, a.maxX, a.maxY, a.maxZ};
    const double right[6] = {b.minX, b.minY, b.minZ, b.maxX, b.maxY, b.maxZ};
    return std::memcmp(left, right, sizeof left) == 0;
}

TEST(PointBox, PartsJoinedInOrderGiveTheBoxOfOnePass) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // All columns need the same length, as x and y are read with one index.
    const std::vector<std::vector<float>> columns = {
        {3, 1, 2, 1, 5},
        {nan, 4, -2, nan, 7},
        {2, nan, nan, -1, nan},
        {0.0f, -0.0f, 0.0f, -0.0f, 0.0f},
        {-0.0f, 0.0f, nan, -0.0f, 0.0f},
        {nan, nan, nan, nan, nan},
        {5, 5, 5, 5, 5},
    };
    for (std::size_t cx = 0; cx < columns.size(); ++cx) {
        for (std::size_t cy = 0; cy < columns.size(); ++cy) {
            const std::vector<float>& xs = columns[cx];
            const std::vector<float>& ys = columns[cy];
            std::vector<Point> points;
            // z is the x column backwards, so a NaN that comes first in x comes last in z.
            for (std::size_t i = 0; i < xs.size(); ++i) points.push_back(Point{xs[i], ys[i], xs[xs.size() - 1 - i], {}});
            const Box expected = OnePass(points);
            // Every way of cutting the points in up to three parts.
            for (std::size_t a = 0; a <= points.size(); ++a) {
                // Starting at a allows empty parts: with both cuts at 0, the third part holds all
                // five points.
                for (std::size_t b = a; b <= points.size(); ++b) {
                    PointBoxFold parts[3];
                    parts[0].Add(points.data(), a);
                    parts[1].Add(points.data() + a, b - a);
                    parts[2].Add(points.data() + b, points.size() - b);
                    PointBoxFold joined;
                    for (const PointBoxFold& part : parts) joined.Join(part);
                    // A part cannot tell whether its leading NaN opens the whole list, so the
                    // first point is supplied only here.
                    EXPECT_TRUE(SameBox(joined.BoxStartingWith(points[0]), expected))
                        << "columns " << cx << ", " << cy << ", cut at " << a << " and " << b;
                }
            }
        }
    }
}

}  // namespace
