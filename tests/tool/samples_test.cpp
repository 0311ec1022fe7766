// The real scans in samples/ through `nebu build` and `nebu export`: every
// point comes back, where the file had it to within what a float keeps, in
// its colour.
#include <gtest/gtest.h>

#include <nebuapi/nebuapi.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "commands.h"
#include "point_source.h"
#include "text.h"
#include "support/temp_dir.h"

namespace {

using nebutool::SourcePoint;

struct Sample {
    const char* name;
    const char* path;
    std::uint64_t headerPoints;  // as samples/README.md gives it
};

void PrintTo(const Sample& sample, std::ostream* out) { *out << sample.name; }

struct Tolerance {
    double x, y, z;  // what the output format's own steps add
};

std::vector<SourcePoint> ReadRest(nebutool::PointSource& source) {
    std::vector<SourcePoint> points;
    while (source.Read(points, 1 << 16) != 0) {
    }
    return points;
}

std::vector<SourcePoint> ReadAll(const std::string& path) { return ReadRest(*nebutool::OpenPointSource(path)); }

std::uint32_t Colour(const SourcePoint& p) { return std::uint32_t{p.red} << 16 | std::uint32_t{p.green} << 8 | p.blue; }

// The colour the archive gives a point: its own, or without one the grey of
// its intensity's high byte.
std::uint32_t ExpectedColour(const SourcePoint& p) {
    if (p.hasColour) return Colour(p);
    const std::uint32_t grey = p.hasIntensity ? p.intensity >> 8 : 0;
    return grey << 16 | grey << 8 | grey;
}

// What of a point is compared, in order of x.
struct Compared {
    double x, y, z;
    std::uint32_t colour;
};

bool ByX(const Compared& a, const Compared& b) { return a.x < b.x; }

std::vector<Compared> Expected(const std::vector<SourcePoint>& input) {
    std::vector<Compared> points;
    points.reserve(input.size());
    for (const SourcePoint& p : input) points.push_back({p.x, p.y, p.z, ExpectedColour(p)});
    std::sort(points.begin(), points.end(), ByX);
    return points;
}

// How far a coordinate may come back from `value`. The archive holds
// value - origin as a float, whose step at that magnitude is at most
// |value - origin| * 2^-23 and which is off by at most half a step: two
// steps are allowed. Subtracting the origin and adding it back in doubles
// costs a few steps of a double at the value's magnitude, and the output
// format adds its own.
double Allowed(double value, double origin, double format) {
    return std::ldexp(std::fabs(value - origin), -23) * 2 + std::ldexp(std::fabs(value), -50) + format;
}

// Checks that `back` holds the points of `expected` (sorted by x) as
// multisets: each point of `back` takes a point of `expected` not yet taken
// that lies within the tolerances and has its colour.
void ExpectSamePoints(const std::vector<Compared>& expected, const std::vector<SourcePoint>& back,
                      const double origin[3], const Tolerance& format, const std::string& what) {
    ASSERT_EQ(back.size(), expected.size()) << what;
    std::vector<char> taken(expected.size(), 0);
    std::size_t unmatched = 0;
    for (const SourcePoint& p : back) {
        const double dx = Allowed(p.x, origin[0], format.x);
        const double dy = Allowed(p.y, origin[1], format.y);
        const double dz = Allowed(p.z, origin[2], format.z);
        const std::uint32_t colour = Colour(p);
        auto it = std::lower_bound(expected.begin(), expected.end(), Compared{p.x - dx, 0, 0, 0}, ByX);
        for (; it != expected.end() && it->x <= p.x + dx; ++it) {
            char& used = taken[static_cast<std::size_t>(it - expected.begin())];
            if (!used && std::fabs(it->y - p.y) <= dy && std::fabs(it->z - p.z) <= dz && it->colour == colour) {
                used = 1;
                break;
            }
        }
        const bool found = it != expected.end() && it->x <= p.x + dx;
        if (!found && ++unmatched <= 3) {
            ADD_FAILURE() << what << ": no input point for (" << p.x << ", " << p.y << ", " << p.z << ") colour "
                          << colour;
        }
    }
    EXPECT_EQ(unmatched, 0u) << what;
}

// The scale of each axis of a LAS file's header: half a step is what the
// file's integers add to a coordinate.
Tolerance LasSteps(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char header[155] = {};
    in.read(header, sizeof header);
    double scale[3];
    std::memcpy(scale, header + 131, sizeof scale);
    return {scale[0] / 2, scale[1] / 2, scale[2] / 2};
}

class Samples : public ::testing::TestWithParam<Sample> {
protected:
    nebu::test::TempDir dir;
};

TEST_P(Samples, EveryPointComesBackThroughBuildAndExport) {
    const Sample& sample = GetParam();
    auto source = nebutool::OpenPointSource(sample.path);
    ASSERT_EQ(source->Info().pointCount, sample.headerPoints);
    const std::optional<nebutool::Bounds> bounds = source->Info().bounds;
    const std::vector<SourcePoint> input = ReadRest(*source);
    ASSERT_EQ(input.size(), sample.headerPoints);

    nebutool::BuildOptions build;
    build.inputs = {sample.path};
    build.output = dir.Child("sample.nebu").string();
    ASSERT_EQ(nebutool::RunBuild(build), 0);
    std::uint64_t archived = 0;
    nlohmann::json description;
    {
        nebuapi::NEBUReader reader(dir.Path("sample.nebu"), 1);
        archived = reader.GetPointCount();
        description = nlohmann::json::parse(nebutool::Narrow(reader.GetDescription()));
    }
    EXPECT_EQ(archived, sample.headerPoints);
    EXPECT_EQ(description["points"], sample.headerPoints);
    // Whole units below the header's minimum, or below the first point when
    // the header has no box.
    const double origin[3] = {description["origin"][0], description["origin"][1], description["origin"][2]};
    const double lowest[3] = {bounds ? bounds->minX : input[0].x, bounds ? bounds->minY : input[0].y,
                              bounds ? bounds->minZ : input[0].z};
    for (int axis = 0; axis < 3; ++axis) EXPECT_EQ(origin[axis], std::floor(lowest[axis])) << "axis " << axis;
    const std::vector<Compared> expected = Expected(input);

    for (const std::string extension : {".ply", ".las", ".xyz"}) {
        nebutool::ExportOptions exported;
        exported.archive = build.output;
        exported.output = dir.Child("back" + extension).string();
        ASSERT_EQ(nebutool::RunExport(exported), 0) << extension;
        // PLY holds doubles and XYZ their shortest exact text: only LAS adds steps.
        const Tolerance format = extension == ".las" ? LasSteps(exported.output) : Tolerance{0, 0, 0};
        ExpectSamePoints(expected, ReadAll(exported.output), origin, format, sample.name + extension);
    }
}

INSTANTIATE_TEST_SUITE_P(RealScans, Samples,
                         ::testing::Values(Sample{"HaystackRock", NEBU_TEST_SAMPLE, 21932},
                                           Sample{"TableScene", NEBU_TEST_TABLE_SAMPLE, 460400}),
                         [](const ::testing::TestParamInfo<Sample>& info) { return std::string(info.param.name); });

}  // namespace
