// What `nebu build` tells after the build of each input and of all of
// them: the points read, written and left out, and what the inputs held
// that no archive keeps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chunk_maker.h"
#include "point_source.h"

namespace nebutool {

struct InputOutcome {
    std::string name;
    std::uint64_t written = 0;
    SourceReport report;
};

// One line an input, then one of the whole build, each followed by a
// "not kept" line where something was not:
//   scan.las: 1000 points read, 990 written, 10 skipped as not finite, 0 skipped as marked invalid
// (followed by ", N outside the box" in a build --within a box)
//     not kept: classification, gps time
std::string BuildReportText(const std::vector<InputOutcome>& inputs);

// The archive's description keys of what its points hold: "colour" is
// "measured" when any input gave colour, "intensity" when colour came only
// from intensities, else "none"; "normals" is true when every point had a
// normal of its own.
std::string ColourKind(const PointTally& tally);
bool HasNormals(const PointTally& tally);

}  // namespace nebutool
