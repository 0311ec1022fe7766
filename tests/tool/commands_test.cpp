// The nebu subcommands end to end: point files in, an archive out, and the
// archive described, checked, exported and drawn.
#include <gtest/gtest.h>

#include <nebuapi/nebuapi.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "point_source.h"
#include "text.h"
#include "support/temp_dir.h"

namespace {

using nebutool::SourcePoint;

// Georeferenced coordinates, far from zero, with colours.
std::vector<SourcePoint> Cloud(std::size_t count) {
    std::vector<SourcePoint> points(count);
    for (std::size_t i = 0; i < count; ++i) {
        SourcePoint& p = points[i];
        p.x = 500000.25 + static_cast<double>(i % 97) * 0.5;
        p.y = 4100000.5 + static_cast<double>(i / 97) * 0.25;
        p.z = 12.0 + std::sin(static_cast<double>(i)) * 3;
        p.red = static_cast<std::uint8_t>(i);
        p.green = static_cast<std::uint8_t>(i * 7);
        p.blue = static_cast<std::uint8_t>(i * 13);
        p.hasColour = true;
    }
    return points;
}

std::string WriteXyz(const nebu::test::TempDir& dir, const std::string& name, const std::vector<SourcePoint>& points) {
    std::ostringstream text;
    text.precision(17);
    for (const SourcePoint& p : points) {
        text << p.x << ' ' << p.y << ' ' << p.z << ' ' << int(p.red) << ' ' << int(p.green) << ' ' << int(p.blue) << '\n';
    }
    const std::string path = dir.Child(name).string();
    std::ofstream(path) << text.str();
    return path;
}

std::vector<SourcePoint> ReadAll(const std::string& path) {
    auto source = nebutool::OpenPointSource(path);
    std::vector<SourcePoint> points;
    while (source->Read(points, 1 << 16) != 0) {
    }
    return points;
}

// Points in an order of their own, so that clouds compare as sets.
void Sort(std::vector<SourcePoint>& points) {
    std::sort(points.begin(), points.end(), [](const SourcePoint& a, const SourcePoint& b) {
        return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z);
    });
}

class Commands : public ::testing::Test {
protected:
    nebu::test::TempDir dir;
};

TEST_F(Commands, BuildInfoVerifyAndExportRoundTripAGeoreferencedCloud) {
    const std::vector<SourcePoint> cloud = Cloud(5000);
    nebutool::BuildOptions build;
    build.inputs = {WriteXyz(dir, "cloud.xyz", cloud)};
    build.output = dir.Child("cloud.nebu").string();
    ASSERT_EQ(nebutool::RunBuild(build), 0);
    EXPECT_EQ(nebutool::RunVerify(build.output), 0);

    // The origin is kept, and points come back within a float step of it.
    nebuapi::NEBUReader reader(dir.Path("cloud.nebu"), 1);
    EXPECT_EQ(reader.GetPointCount(), cloud.size());
    for (const std::string extension : {".xyz", ".ply", ".las", ".pts20"}) {
        nebutool::ExportOptions exported;
        exported.archive = build.output;
        exported.output = dir.Child("back" + extension).string();
        ASSERT_EQ(nebutool::RunExport(exported), 0) << extension;
        std::vector<SourcePoint> back = ReadAll(exported.output);
        ASSERT_EQ(back.size(), cloud.size()) << extension;
        std::vector<SourcePoint> expected = cloud;
        Sort(back);
        Sort(expected);
        // pts20 keeps the archive's own coordinates: without the origin.
        const bool relative = extension == ".pts20";
        for (std::size_t i = 0; i < back.size(); ++i) {
            if (!relative) {
                ASSERT_NEAR(back[i].x, expected[i].x, 1e-3) << extension << " " << i;
                ASSERT_NEAR(back[i].y, expected[i].y, 1e-3) << extension << " " << i;
                ASSERT_NEAR(back[i].z, expected[i].z, 1e-3) << extension << " " << i;
            }
            ASSERT_EQ(back[i].red, expected[i].red) << extension << " " << i;
        }
    }
}

TEST_F(Commands, ABadInputLeavesNoArchive) {
    const std::string bad = (dir.Child("bad.xyz")).string();
    std::ofstream(bad) << "1 2 3\n4 five 6\n";
    nebutool::BuildOptions build;
    build.inputs = {bad};
    build.output = dir.Child("bad.nebu").string();
    EXPECT_EQ(nebutool::RunBuild(build), 1);
    EXPECT_FALSE(std::filesystem::exists(dir.Child("bad.nebu")));
    EXPECT_FALSE(std::filesystem::exists(dir.Child("bad.nebu.writing")));
}

TEST_F(Commands, TheSampleBuildsAndVerifies) {
    nebutool::BuildOptions build;
    build.inputs = {NEBU_TEST_SAMPLE};
    build.output = dir.Child("sample.nebu").string();
    ASSERT_EQ(nebutool::RunBuild(build), 0);
    EXPECT_EQ(nebutool::RunVerify(build.output), 0);
    nebuapi::NEBUReader reader(dir.Path("sample.nebu"), 1);
    EXPECT_EQ(reader.GetPointCount(), 21932u);
    const nlohmann::json description = nlohmann::json::parse(nebutool::Narrow(reader.GetDescription()));
    // Whole units below the header's minimum, and the projection the file names.
    EXPECT_EQ(description["origin"], (nlohmann::json{2230738.0, 252070.0, -2.0}));
    EXPECT_EQ(description["crs"], "EPSG:3645");
    nebutool::PreviewOptions preview;
    preview.archive = build.output;
    preview.output = dir.Child("sample.png").string();
    preview.levels = "0-2";
    preview.size = 64;
    ASSERT_EQ(nebutool::RunPreview(preview), 0);
    EXPECT_GT(std::filesystem::file_size(dir.Child("sample.png")), 100u);
}

TEST_F(Commands, VerifyFindsACorruptedLevel) {
    const std::vector<SourcePoint> cloud = Cloud(3000);
    nebutool::BuildOptions build;
    build.inputs = {WriteXyz(dir, "cloud.xyz", cloud)};
    build.output = dir.Child("cloud.nebu").string();
    ASSERT_EQ(nebutool::RunBuild(build), 0);
    // Points of level 0 moved far outside every box.
    std::fstream archive(dir.Child("cloud.nebu"), std::ios::in | std::ios::out | std::ios::binary);
    archive.seekp(65536 + 20 * 10);
    const float far = 1e9f;
    archive.write(reinterpret_cast<const char*>(&far), sizeof far);
    archive.close();
    EXPECT_EQ(nebutool::RunVerify(build.output), 1);
}

}  // namespace
