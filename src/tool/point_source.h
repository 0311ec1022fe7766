// Points read from an input file of one of the formats `nebu build` takes,
// in bounded chunks, so that no input is ever loaded whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace nebutool {

// One input point as the file gives it: coordinates in double precision
// (they are shifted by an origin before they become 32-bit floats), and what
// the format has of colour, normal and intensity.
struct SourcePoint {
    double x = 0;
    double y = 0;
    double z = 0;
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    bool hasColour = false;
    float nx = 0;
    float ny = 0;
    float nz = 0;
    bool hasNormal = false;
    std::uint16_t intensity = 0;  // scaled to the full 16 bits
    bool hasIntensity = false;
    // Where the input holds the point, for Where: its line in text data, the
    // byte offset of its record in binary data.
    std::uint64_t place = 0;
};

struct Bounds {
    double minX, minY, minZ, maxX, maxY, maxZ;
};

// What an input says of itself before its points.
struct SourceInfo {
    std::string format;                       // "ply", "text", "las", "pcd", "pts20"
    std::optional<std::uint64_t> pointCount;  // when the header says
    std::optional<Bounds> bounds;             // when the header says
    std::string crs;                          // coordinate reference system (WKT or "EPSG:n"), when the input says
    std::string units;                        // when the input says
};

// A malformed or cut input. The message is one line naming the file and the
// byte offset or line where it goes wrong.
class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a build reports of an input beyond its points, counted over the
// points read so far.
struct SourceReport {
    std::uint64_t notFinite = 0;  // left out: a coordinate is NaN
    std::uint64_t invalid = 0;    // left out: the input itself marks them invalid
    // Left out by `nebu build --within`: outside its box; none without it.
    std::optional<std::uint64_t> outside;
    // What the input holds that no archive keeps ("classification",
    // "return number", "gps time", ...), each named once, in the input's order.
    std::vector<std::string> unkept;
};

class RecordSource;

class PointSource {
public:
    virtual ~PointSource() = default;
    virtual const SourceInfo& Info() const = 0;
    // Appends up to `max` points to `out` and returns how many; 0 at the end
    // of the input. Points with a NaN coordinate are left out; infinite ones
    // are given, for the caller to refuse. Throws InputError.
    virtual std::size_t Read(std::vector<SourcePoint>& out, std::size_t max) = 0;
    // What the build reports of this input; see SourceReport.
    virtual SourceReport Report() const { return {}; }
    // Where a point this source gave is: "PATH: line N" or "PATH: byte N".
    virtual std::string Where(const SourcePoint& point) const = 0;
    // Throws InputError "WHERE: WHAT" for the point.
    [[noreturn]] void FailAtPoint(const SourcePoint& point, const std::string& what) const {
        throw InputError(Where(point) + ": " + what);
    }
    // The same points as raw records to decode apart, for the formats of
    // fixed-size records; null for the others.
    virtual RecordSource* Records() { return nullptr; }
    // Starts, on a thread of the source's own, what it can do before it is
    // read (a LAZ input decodes what fits of its points, and passes over its
    // intensities), for a reader that reads it next; the first read waits
    // for it and throws what it met. Other sources do nothing.
    virtual void ReadAhead() {}
};

// Opens `path` as the format its content (and, where the content cannot
// tell, its extension) shows. Throws InputError when it is none of them or
// cannot be read.
std::unique_ptr<PointSource> OpenPointSource(const std::string& path);

}  // namespace nebutool
