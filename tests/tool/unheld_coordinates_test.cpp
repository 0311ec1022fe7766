// Coordinates an archive's 32-bit floats cannot hold once shifted by the
// origin, and infinite ones, are refused by `nebu build` in every format:
// one line naming the file and the point's line or byte, exit 1, nothing
// written. Records decoded on several threads name the first such point,
// as reading them one by one does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chunk_maker.h"
#include "commands.h"
#include "support/temp_dir.h"
#include "tool/input_checks.h"
#include "tool/las_files.h"

namespace {

using nebu::test::TempDir;
using nebutool::test::Append;
using nebutool::test::BuildLas;
using nebutool::test::ErrorOf;
using nebutool::test::LasPoint;
using nebutool::test::Set;

const std::string kFar = "x 1e+300 lies 1e+300 from the origin 0, beyond what a 32-bit float holds";

std::string BigEndian(double value) {
    std::string bytes;
    Append(bytes, value);
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

// Two vertices of x y z doubles, (0, 0, 0) and (1e300, 0, 0).
std::string PlyOfDoubles(const std::string& format, bool bigEndian) {
    std::string ply = "ply\nformat " + format +
                      " 1.0\nelement vertex 2\nproperty double x\nproperty double y\nproperty double z\nend_header\n";
    for (const double value : {0.0, 0.0, 0.0, 1e300, 0.0, 0.0}) {
        if (bigEndian) {
            ply += BigEndian(value);
        } else {
            Append(ply, value);
        }
    }
    return ply;
}

std::string PcdHeader(const std::string& data) {
    return "# .PCD v0.7\nVERSION 0.7\nFIELDS x y z\nSIZE 8 8 8\nTYPE F F F\nCOUNT 1 1 1\nWIDTH 2\nHEIGHT 1\n"
           "VIEWPOINT 0 0 0 1 0 0 0\nPOINTS 2\nDATA " +
           data + "\n";
}

// The same two points, compressed as LZF literal runs of the fields one
// after another: x x y y z z.
std::string CompressedPcd() {
    std::string fields;
    for (const double value : {0.0, 1e300, 0.0, 0.0, 0.0, 0.0}) Append(fields, value);
    const std::string lzf = std::string(1, '\x1F') + fields.substr(0, 32) + std::string(1, '\x0F') + fields.substr(32);
    std::string pcd = PcdHeader("binary_compressed");
    Append<std::uint32_t>(pcd, static_cast<std::uint32_t>(lzf.size()));
    Append<std::uint32_t>(pcd, static_cast<std::uint32_t>(fields.size()));
    return pcd + lzf;
}

std::string BinaryPcd() {
    std::string pcd = PcdHeader("binary");
    for (const double value : {0.0, 0.0, 0.0, 1e300, 0.0, 0.0}) Append(pcd, value);
    return pcd;
}

// LAS 1.2 format 0 whose X scale is `scale`: the points' X is 0 but at
// `far`, where it is 1 (or 4).
std::string LasWithXScale(double scale, std::size_t count, const std::vector<std::size_t>& far, std::int32_t farX) {
    std::vector<LasPoint> points(count, LasPoint{0, 0, 0, 0});
    for (const std::size_t i : far) points[i].x = farX;
    std::string las = BuildLas({2, 0}, points);
    Set<double>(las, 131, scale);
    return las;
}

std::string Pts20(const std::vector<float>& coordinates) {
    std::string bytes;
    for (std::size_t i = 0; i < coordinates.size(); i += 3) {
        for (std::size_t k = i; k < i + 3; ++k) Append(bytes, coordinates[k]);
        Append(bytes, qkbase::HNormalRGB::FromColour(1, 2, 3));
    }
    return bytes;
}

TEST(UnheldCoordinates, BuildRefusesThemNamingThePlaceAndWritesNothing) {
    const std::string little = PlyOfDoubles("binary_little_endian", false);
    const std::string big = PlyOfDoubles("binary_big_endian", true);
    const std::size_t pcdBinaryAt = PcdHeader("binary").size();
    constexpr std::size_t kLasPoints = 227;  // a LAS 1.2 header without records before the points
    struct Case {
        const char* file;
        std::string bytes;
        std::string message;  // after "nebu build: PATH: "
    };
    const std::vector<Case> cases = {
        {"far.xyz", "0 0 0\n1e39 2 3\n", "line 2: x 1e+39 lies 1e+39 from the origin 0, beyond what a 32-bit float holds"},
        {"infinite.xyz", "1 2 3\n# a comment\n4 -inf 6\n", "line 3: y is infinite"},
        {"infinite.csv", "x,y,z\n1,2,3\n4,5,inf\n", "line 3: z is infinite"},
        {"ascii.ply",
         "ply\nformat ascii 1.0\nelement vertex 2\nproperty double x\nproperty double y\nproperty double z\n"
         "end_header\n0 0 0\n1e300 0 0\n",
         "line 9: " + kFar},
        // The second vertex is the last 24 bytes.
        {"little.ply", little, "byte " + std::to_string(little.size() - 24) + ": " + kFar},
        {"big.ply", big, "byte " + std::to_string(big.size() - 24) + ": " + kFar},
        {"ascii.pcd", PcdHeader("ascii") + "0 0 0\n1e300 0 0\n", "line 13: " + kFar},
        {"binary.pcd", BinaryPcd(), "byte " + std::to_string(pcdBinaryAt + 24) + ": " + kFar},
        {"compressed.pcd", CompressedPcd(),
         "byte " + std::to_string(PcdHeader("binary_compressed").size()) + ": point 1 of the compressed data: " + kFar},
        // X = 4 * 1e308 + 1000 is infinite already as a double.
        {"infinite.las", LasWithXScale(1e308, 2, {1}, 4), "byte " + std::to_string(kLasPoints + 20) + ": x is infinite"},
        // The origin comes from the header's bounds, which a scale of 0.25 made.
        {"far.las", LasWithXScale(1e300, 3, {2}, 1),
         "byte " + std::to_string(kLasPoints + 40) +
             ": x 1e+300 lies 1e+300 from the origin 1000, beyond what a 32-bit float holds"},
        {"infinite.pts20", Pts20({1, 2, 3, 4, 5, 6, 7, 8, INFINITY}), "byte 40: z is infinite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const TempDir dir;
        dir.WriteFile(c.file, c.bytes);
        const std::string input = dir.Child(c.file).string();
        for (const char* writer : {"cloud", "block"}) {
            nebutool::BuildOptions build;
            build.inputs = {input};
            build.output = dir.Child("out.nebu").string();
            build.writer = writer;
            testing::internal::CaptureStderr();
            const int status = nebutool::RunBuild(build);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "nebu build: " + input + ": " + c.message + "\n");
            EXPECT_EQ(status, 1);
            std::set<std::string> left;
            for (const auto& entry : std::filesystem::directory_iterator(dir.Root())) {
                left.insert(entry.path().filename().string());
            }
            EXPECT_EQ(left, std::set<std::string>{c.file}) << writer;
        }
    }
}

// An origin given far from the points makes them unheld too.
TEST(UnheldCoordinates, AGivenOriginFarFromThePointsIsRefused) {
    const TempDir dir;
    dir.WriteFile("cloud.xyz", "1 2 3\n");
    nebutool::BuildOptions build;
    build.inputs = {dir.Child("cloud.xyz").string()};
    build.output = dir.Child("out.nebu").string();
    build.origin = "0,-1e300,0";
    testing::internal::CaptureStderr();
    EXPECT_EQ(nebutool::RunBuild(build), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "nebu build: " + build.inputs[0] +
                  ": line 1: y 2 lies 1e+300 from the origin -1e+300, beyond what a 32-bit float holds\n");
    EXPECT_FALSE(std::filesystem::exists(dir.Child("out.nebu")));
}

// Unheld records in several slices of a batch, decoded on three threads:
// the first in the file is named, as reading them one by one names it.
TEST(UnheldCoordinates, RecordsDecodedApartNameTheFirstUnheldRecord) {
    const TempDir dir;
    const std::vector<std::size_t> far = {2600, 2200, 2201, 5000};
    dir.WriteFile("far.las", LasWithXScale(1e300, 6000, far, 1));
    const std::string path = dir.Child("far.las").string();
    const std::string expected = path + ": byte " + std::to_string(227 + 2200 * 20) +
                                 ": x 1e+300 lies 1e+300 from the origin 1000, beyond what a 32-bit float holds";
    for (const unsigned threads : {0u, 1u, 3u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        nebutool::ChunkSettings settings;
        settings.chunkPoints = 1000;
        settings.decodeThreads = threads;
        settings.sliceRecords = 128;
        std::size_t delivered = 0;
        nebutool::ChunkMaker maker(
            settings, [] { return nebutool::ChunkMaker::Chunk(); },
            [&](nebutool::ChunkMaker::Chunk&& chunk) {
                delivered += chunk.size();
                return true;
            });
        std::optional<nebutool::Origin> origin;
        const auto source = nebutool::OpenPointSource(path);
        EXPECT_EQ(ErrorOf([&] { maker.Make(*source, origin); }), expected);
        // The whole chunks before the one it is in went out.
        EXPECT_EQ(delivered, 2000u);
    }
}

}  // namespace
