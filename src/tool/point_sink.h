// Points written out to a file of one of the formats `nebu export` makes,
// chunk by chunk as the archive is read level by level.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "point_source.h"

namespace nebutool {

// A file that cannot be written; the message names it and says why.
class OutputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PointSink {
public:
    virtual ~PointSink() = default;
    // Appends the points (coordinates in double precision, the origin
    // already added back). Throws OutputError.
    virtual void Write(const std::vector<SourcePoint>& points) = 0;
    // Completes the file (counts and bounds in its header). Throws OutputError.
    virtual void Finish() = 0;
};

// A sink for `path` in the format its extension names: ".ply" (binary
// little-endian, with colours and normals), ".xyz" (text: x y z r g b),
// ".las" (LAS 1.4, point format 7, scale chosen from `bounds` to keep the
// precision) or ".pts20" (the library's 20-byte records, coordinates as
// given). The file is written at `writeTo` when given (a temporary name
// that becomes `path` once complete), but messages name `path`. Throws
// OutputError for another extension or a file that cannot be created.
std::unique_ptr<PointSink> CreatePointSink(const std::string& path, const Bounds& bounds,
                                           const std::string& writeTo = {});

// Throws the OutputError CreatePointSink throws for a path whose extension
// names none of those formats, touching nothing.
void CheckPointFileName(const std::string& path);

}  // namespace nebutool
