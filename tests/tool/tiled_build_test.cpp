// What a build split over many machines takes from the tool: `nebu survey`
// planning it, and `nebu build --within` boxes sharing edges that take
// every point of the inputs exactly once. The real binary on small files.
#include <gtest/gtest.h>

#include <nebuapi/nebuapi.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "archive_points.h"
#include "support/temp_dir.h"
#include "tool/las_files.h"
#include "tool/tool_process.h"

namespace {

using nebutool::test::LasPoint;
using nebutool::test::RunTool;
using nebutool::test::ToolRun;
using XY = std::array<double, 2>;

class TiledBuild : public ::testing::Test {
protected:
    void SetUp() override {
        // LAS coordinates are 1000 + 0.25 i and 2000 + 0.25 j: a grid of 8 x 8
        // points, whose middle row and column lie on the tiles' shared edges.
        std::vector<LasPoint> points;
        for (std::int32_t i = 0; i < 8; ++i) {
            for (std::int32_t j = 0; j < 8; ++j) points.push_back({i, j, i + j, 100});
        }
        dir.WriteFile("grid.las", nebutool::test::BuildLas({2, 1}, points));
        // Text input, read point by point: on the corner edges and beyond.
        dir.WriteFile("edges.xyz", "1001 2001 0\n1001 2000 0\n1000 2001 0\n1002 2002 0\n999.5 2000.5 0\n");
    }
    std::string At(const std::string& name) const { return dir.Child(name).string(); }
    ToolRun Tool(std::vector<std::string> arguments) const { return RunTool(arguments, scratch.Root()); }
    std::vector<XY> Points(const std::string& archive) const {
        nebuapi::NEBUReader reader(dir.Path(archive), 1);
        const nebutool::Origin origin = nebutool::OriginOf(reader);
        std::vector<XY> points;
        EXPECT_TRUE(nebutool::VisitPoints(reader, 0, nebutool::kEveryLevel,
                                          [&](int, std::int64_t, const nebutool::ArchivePoint* run, std::int64_t count) {
                                              for (std::int64_t i = 0; i < count; ++i) {
                                                  points.push_back({run[i].x + origin.x, run[i].y + origin.y});
                                              }
                                          }));
        std::sort(points.begin(), points.end());
        return points;
    }

    nebu::test::TempDir dir;
    nebu::test::TempDir scratch;
};

TEST_F(TiledBuild, SurveyTellsCountsAndBoxesFromHeadersOrPointsAndAHistogramOnRequest) {
    const ToolRun plain = Tool({"survey", At("grid.las"), At("edges.xyz"), "--json"});
    ASSERT_EQ(plain.status, 0) << plain.errors;
    const nlohmann::json survey = nlohmann::json::parse(plain.output);
    EXPECT_EQ(survey["points"], 69);
    EXPECT_EQ(survey["inputs"][0]["format"], "las");
    EXPECT_EQ(survey["inputs"][0]["from"], "header");
    EXPECT_EQ(survey["inputs"][0]["points"], 64);
    EXPECT_EQ(survey["inputs"][0]["box"], nlohmann::json({1000, 2000, 0, 1001.75, 2001.75, 3.5}));
    EXPECT_EQ(survey["inputs"][1]["from"], "points");
    EXPECT_EQ(survey["inputs"][1]["points"], 5);
    EXPECT_EQ(survey["inputs"][1]["box"], nlohmann::json({999.5, 2000, 0, 1002, 2002, 0}));
    EXPECT_EQ(survey["box"], nlohmann::json({999.5, 2000, 0, 1002, 2002, 3.5}));
    EXPECT_FALSE(survey.contains("grid"));

    // Cells of one unit, row by row from the lowest y; points beyond the box
    // count in the nearest cell, those on an inner edge in the cell above it.
    const ToolRun gridded = Tool({"survey", At("grid.las"), At("edges.xyz"), "--grid", "2", "--over", "1000,2000,1002,2002"});
    ASSERT_EQ(gridded.status, 0) << gridded.errors;
    const nlohmann::json grid = nlohmann::json::parse(gridded.output)["grid"];
    EXPECT_EQ(grid["size"], 2);
    EXPECT_EQ(grid["over"], nlohmann::json({1000, 2000, 1002, 2002}));
    EXPECT_EQ(grid["counts"], nlohmann::json({16 + 1, 16 + 1, 16 + 1, 16 + 2}));
}

TEST_F(TiledBuild, SurveyOfADamagedInputFailsInOneLineNamingIt) {
    dir.WriteFile("cut.las", nebutool::test::BuildLas({2, 1}, {{0, 0, 0, 1}, {1, 1, 1, 1}}).substr(0, 240));
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--grid", "4"}}) {
        std::vector<std::string> arguments = {"survey", At("grid.las"), At("cut.las")};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        const ToolRun run = Tool(arguments);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.output, "");
        EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
        EXPECT_NE(run.errors.find("nebu survey: " + At("cut.las")), std::string::npos) << run.errors;
    }
}

TEST_F(TiledBuild, BoxesSharingEdgesTakeEveryPointOnceAPointOnAMaxEdgeInTheNextBox) {
    const std::vector<std::string> edges = {"1000", "1001", "1e9"};
    const std::vector<std::string> edgesY = {"2000", "2001", "1e9"};
    std::vector<XY> all;
    std::uint64_t outside = 0;
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
            const std::string box = edges[i] + "," + edgesY[j] + "," + edges[i + 1] + "," + edgesY[j + 1];
            const std::string part = "part" + std::to_string(i) + std::to_string(j) + ".nebu";
            const ToolRun run = Tool({"build", At("grid.las"), At("edges.xyz"), "--origin", "999,1999,0", "--within", box,
                                      "-o", At(part)});
            ASSERT_EQ(run.status, 0) << box << ": " << run.errors;
            const std::vector<XY> points = Points(part);
            for (const XY& point : points) {
                EXPECT_TRUE(std::stod(edges[i]) <= point[0] && point[0] < std::stod(edges[i + 1]) &&
                            std::stod(edgesY[j]) <= point[1] && point[1] < std::stod(edgesY[j + 1]))
                    << box << " holds " << point[0] << "," << point[1];
            }
            all.insert(all.end(), points.begin(), points.end());
            const std::size_t at = run.output.find("all inputs: 69 points read, " + std::to_string(points.size()) +
                                                   " written, 0 skipped as not finite, 0 skipped as marked invalid, " +
                                                   std::to_string(69 - points.size()) + " outside the box\n");
            EXPECT_NE(at, std::string::npos) << run.output;
            outside += 69 - points.size();
        }
    }
    // Every point of both inputs but the one left of the lowest x edge, each
    // as often as the inputs hold it.
    std::vector<XY> expected = {{1001, 2001}, {1001, 2000}, {1000, 2001}, {1002, 2002}};
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 8; ++j) expected.push_back({1000 + 0.25 * i, 2000 + 0.25 * j});
    }
    std::sort(expected.begin(), expected.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, expected);
    EXPECT_EQ(outside, 3 * 69u + 1);
    // The points on x = 1001 are the left boxes' max edge and lie in the right ones only.
    const std::vector<XY> right = Points("part10.nebu");
    EXPECT_EQ(std::count_if(right.begin(), right.end(), [](const XY& p) { return p[0] == 1001 && p[1] < 2001; }), 4 + 1);
    const std::vector<XY> left = Points("part00.nebu");
    EXPECT_TRUE(std::none_of(left.begin(), left.end(), [](const XY& p) { return p[0] >= 1001 || p[1] >= 2001; }));
}

TEST_F(TiledBuild, AWithinThatIsNoBoxIsRefused) {
    for (const std::string box : {"1,2,3", "1,2,1,3", "a,b,c,d", "0,0,1,1,", "3,0,1,1"}) {
        const ToolRun run = Tool({"build", At("grid.las"), "--within", box, "-o", At("out.nebu")});
        EXPECT_EQ(run.status, 2) << box;
        EXPECT_NE(run.errors.find("--within"), std::string::npos) << run.errors;
    }
}

}  // namespace
