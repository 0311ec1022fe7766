/*
 * Pure arithmetic for the layout: it turns a block's point total into a deepest level and a
 * remainder, and rounds data and header lengths up to their alignments. PointsInLevel reads the
 * split that SplitBlock makes.
 */
#include "format/archive_layout.h"

#include <algorithm>

namespace nebu {

LevelSplit SplitBlock(std::uint64_t points) {
    if (points == 0) return LevelSplit{0, 0};
    std::uint32_t level = 0;
    // A full level stays the deepest one, so lastLevelCount is 0 only for an empty block: 3840
    // points give level 3 with 2048, 3841 give level 4 with 1.
    if (points > PointsBelowLevel(4)) {
        // From level 4 on every level holds the same number of points.
        level = 4 + static_cast<std::uint32_t>((points - PointsBelowLevel(4) - 1) / kLargestLevelCapacity);
    } else {
        while (PointsBelowLevel(level + 1) < points) ++level;
    }
    return LevelSplit{level, static_cast<std::uint32_t>(points - PointsBelowLevel(level))};
}

std::uint32_t PointsInLevel(const LevelSplit& split, std::uint32_t level) {
    if (level > split.lastLevel) return 0;
    return level < split.lastLevel ? LevelCapacity(level) : split.lastLevelCount;
}

std::uint64_t PaddedLevelBytes(std::uint64_t dataBytes) {
    const std::uint64_t padded = (dataBytes + kLevelAlignment - 1) / kLevelAlignment * kLevelAlignment;
    return std::max<std::uint64_t>(padded, kLevelAlignment);
}

std::uint32_t HeaderAreaSize(std::uint32_t headerBytes) {
    // An exact multiple still gains a whole unit, so 65536 becomes 131072; from 4294901760 up the
    // sum wraps to 0.
    return (headerBytes & ~(kHeaderAreaAlignment - 1)) + kHeaderAreaAlignment;
}

qkbase::tBoundingBox<double> EmptyBlockBox() {
    qkbase::tBoundingBox<double> box;
    // Minima above maxima let the other box win each comparison in UnionOf, as long as its
    // coordinates lie within these bounds.
    box.minX = box.minY = box.minZ = 1e301;
    box.maxX = box.maxY = box.maxZ = -1e301;
    return box;
}

qkbase::tBoundingBox<double> UnionOf(const qkbase::tBoundingBox<double>& a, const qkbase::tBoundingBox<double>& b) {
    qkbase::tBoundingBox<double> box;
    box.minX = std::min(a.minX, b.minX);
    box.minY = std::min(a.minY, b.minY);
    box.minZ = std::min(a.minZ, b.minZ);
    box.maxX = std::max(a.maxX, b.maxX);
    box.maxY = std::max(a.maxY, b.maxY);
    box.maxZ = std::max(a.maxZ, b.maxZ);
    return box;
}

}  // namespace nebu
