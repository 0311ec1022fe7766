// The points `nebu build` hands its writer, for a benchmark to feed the
// writer the same points from memory.
#pragma once

#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "archive_points.h"
#include "point_source.h"

namespace nebu::bench {

// The input's points, read with the tool's own reader and shifted by the
// origin the build picks (whole units below the header's box, else below
// the first point), in chunks of `chunkPoints`.
inline std::vector<std::vector<nebutool::ArchivePoint>> BuildChunks(const std::string& input, std::size_t chunkPoints) {
    std::unique_ptr<nebutool::PointSource> source = nebutool::OpenPointSource(input);
    std::vector<std::vector<nebutool::ArchivePoint>> chunks;
    std::vector<nebutool::SourcePoint> points;
    nebutool::Origin origin;
    bool originKnown = false;
    if (const auto& bounds = source->Info().bounds) {
        origin = {std::floor(bounds->minX), std::floor(bounds->minY), std::floor(bounds->minZ)};
        originKnown = true;
    }
    for (;;) {
        points.clear();
        if (source->Read(points, chunkPoints) == 0) break;
        if (!originKnown) {
            origin = {std::floor(points[0].x), std::floor(points[0].y), std::floor(points[0].z)};
            originKnown = true;
        }
        std::vector<nebutool::ArchivePoint>& chunk = chunks.emplace_back();
        chunk.reserve(points.size());
        for (const nebutool::SourcePoint& point : points) chunk.push_back(nebutool::ToArchivePoint(point, origin));
    }
    return chunks;
}

}  // namespace nebu::bench
