// Reading an archive back as the tool's commands need it: its origin, and
// its points level by level with the origin added back.
#pragma once

#include <nebuapi/nebuapi.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "point_source.h"

namespace nebutool {

using ArchivePoint = qkbase::tXYZPoint<float, qkbase::HNormalRGB>;

struct Origin {
    double x = 0;
    double y = 0;
    double z = 0;
};

// The origin `nebu build` keeps in the archive's description; zero when
// there is none.
Origin OriginOf(const nebuapi::NEBUReader& reader);

// The points of a block in the levels below `level`: 0, 256, 768, 1792,
// 3840, then 4096 more per level.
std::uint64_t PointsBelowLevel(unsigned level);

SourcePoint ToSourcePoint(const ArchivePoint& point, const Origin& origin);
// The archive point `nebu build` makes of an input point: shifted by the
// origin, its colour (or the grey of its intensity) and its normal (or up).
ArchivePoint ToArchivePoint(const SourcePoint& source, const Origin& origin);

// Everything a visit of an archive's points is told: the block and the
// index within it of the first point, and the points.
using PointVisitor = std::function<void(int block, std::int64_t first, const ArchivePoint* points, std::int64_t count)>;

// Delivers the points of levels `firstLevel` to `lastLevel` of every block,
// coarse to fine. The visitor runs for one stretch at a time (under a lock),
// `levelDone` after each level. False when the archive could not be read.
bool VisitPoints(nebuapi::NEBUReader& reader, unsigned firstLevel, unsigned lastLevel, const PointVisitor& visitor,
                 const std::function<void(unsigned)>& levelDone = {});

}  // namespace nebutool
