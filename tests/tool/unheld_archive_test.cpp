// Archives that hold coordinates which are not finite, written straight
// through the library as a host other than `nebu build` may: `nebu verify`
// reports them as damage, and `nebu info` prints their boxes compactly,
// its JSON staying JSON.
#include <gtest/gtest.h>

#include <nebuapi/nebuapi.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "commands.h"
#include "support/temp_dir.h"

namespace {

using nebu::test::TempDir;
using Point = qkbase::tXYZPoint<float, qkbase::HNormalRGB>;

constexpr float kInf = std::numeric_limits<float>::infinity();

// An archive of one block holding `points` in their order, with
// `description`.
std::string WriteArchive(const TempDir& dir, const std::string& name, const std::vector<Point>& points,
                         const std::wstring& description = L"") {
    nebuapi::NEBULegacyWriter writer(dir.Path(name));
    EXPECT_TRUE(writer.AddSpatialBlock(points, false));
    if (!description.empty()) EXPECT_TRUE(writer.SetDescription(description));
    EXPECT_TRUE(writer.Close()) << std::string(writer.LastError().begin(), writer.LastError().end());
    return dir.Child(name).string();
}

Point At(float x, float y, float z) { return Point{x, y, z, qkbase::HNormalRGB::FromColour(1, 2, 3)}; }

struct Printed {
    int status;
    std::string out;
};

Printed Verify(const std::string& archive) {
    testing::internal::CaptureStdout();
    const int status = nebutool::RunVerify(archive);
    return {status, testing::internal::GetCapturedStdout()};
}

Printed Info(const std::string& archive, bool json) {
    testing::internal::CaptureStdout();
    const int status = nebutool::RunInfo(archive, json);
    return {status, testing::internal::GetCapturedStdout()};
}

TEST(UnheldArchive, VerifyReportsCoordinatesAndBoxesThatAreNotFinite) {
    const TempDir dir;
    // The library takes an infinite point, and its boxes take it in.
    const std::string infinite = WriteArchive(dir, "infinite.nebu", {At(0, 0, 0), At(kInf, 2, -kInf)});
    // A NaN coordinate after the first point widens no box: the boxes stay
    // finite.
    const std::string nan = WriteArchive(dir, "nan.nebu", {At(1, 2, 3), At(1, std::nanf(""), 3)});
    const std::string fine = WriteArchive(dir, "fine.nebu", {At(1, 2, 3), At(1e30f, -1e30f, 3)});
    struct Case {
        std::string archive;
        int status;
        std::string printed;  // after "ARCHIVE: "
    };
    const std::vector<Case> cases = {
        {infinite, 1, "the archive's box 0.000 0.000 -inf to inf 2.000 0.000 is not finite"},
        {nan, 1, "block 0 point 1 at 1.000 nan 3.000 is not finite"},
        {fine, 0, "OK, 2 points in 1 blocks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        const Printed verified = Verify(c.archive);
        EXPECT_EQ(verified.status, c.status);
        EXPECT_EQ(verified.out, c.archive + ": " + c.printed + "\n");
    }
}

TEST(UnheldArchive, InfoPrintsBoxesCompactlyAndItsJsonStaysJson) {
    const TempDir dir;
    const std::string infinite = WriteArchive(dir, "infinite.nebu", {At(0, 0, 0), At(kInf, 2, -kInf)});
    // An origin far out: the box is the origin plus the stored one.
    const std::string far =
        WriteArchive(dir, "far.nebu", {At(0.5f, 2, 3), At(1, 4, 6)}, L"{\"origin\":[1e300,-2.5e15,0.25]}");
    struct Case {
        std::string archive;
        std::string box;  // the box line
        nlohmann::json min, max;
    };
    const std::vector<Case> cases = {
        {infinite, "box        0.000 0.000 -inf to inf 2.000 0.000", {0.0, 0.0, nullptr}, {nullptr, 2.0, 0.0}},
        {far, "box        1e+300 -2.5e+15 3.250 to 1e+300 -2.5e+15 6.250", {1e300, -2.5e15 + 2, 3.25},
         {1e300, -2.5e15 + 4, 6.25}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        const Printed text = Info(c.archive, false);
        EXPECT_EQ(text.status, 0);
        EXPECT_NE(text.out.find("\n" + c.box + "\n"), std::string::npos) << text.out;
        const Printed json = Info(c.archive, true);
        EXPECT_EQ(json.status, 0);
        // What JSON cannot hold is null.
        const nlohmann::json info = nlohmann::json::parse(json.out, nullptr, false);
        ASSERT_FALSE(info.is_discarded()) << json.out;
        EXPECT_EQ(info["box"]["min"], c.min);
        EXPECT_EQ(info["box"]["max"], c.max);
    }
}

}  // namespace
