// The input formats: each opens a file that is of its format, given the
// first bytes of the file, and returns null for a file that is not.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "point_source.h"

namespace nebutool {

// PLY: ASCII, binary little- and big-endian; x y z as float or double,
// optional red green blue as uchar, optional nx ny nz.
std::unique_ptr<PointSource> TryOpenPly(const std::string& path, std::string_view head);
// Text XYZ / PTS / CSV: x y z [intensity] [r g b], an optional count line.
std::unique_ptr<PointSource> TryOpenText(const std::string& path, std::string_view head);
// LAS 1.0 to 1.4, point formats 0 to 10; compressed ones (LAZ) go to the
// LAZ input.
std::unique_ptr<PointSource> TryOpenLas(const std::string& path, std::string_view head);
// PCD: ascii, binary and binary_compressed; x y z, rgb or rgba, intensity.
std::unique_ptr<PointSource> TryOpenPcd(const std::string& path, std::string_view head);
// Raw 20-byte point records (.pts20), as the library stores them.
std::unique_ptr<PointSource> TryOpenPts20(const std::string& path, std::string_view head);
// E57 (ASTM E2807): every scan, cartesian or spherical, with its pose,
// colour and intensity; refused in one line where the tool is built
// without it.
std::unique_ptr<PointSource> TryOpenE57(const std::string& path, std::string_view head);

}  // namespace nebutool
