// The tool's commands on an archive whose level table stores capacities
// other than the writers' 256, 512, 1024, ...: levels are cut where the
// archive says, as the reader cuts them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/archive_image.h"
#include "support/legacy_archive_builder.h"
#include "support/level_runs.h"
#include "support/temp_dir.h"
#include "tool/tool_process.h"

namespace {

using nebu::Point;

// The x of every point of an exported XYZ file.
std::multiset<float> ExportedX(const std::string& text) {
    std::multiset<float> xs;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#' || line[0] == '/') continue;
        xs.insert(std::stof(line));
    }
    return xs;
}

TEST(StoredCapacities, ExportAndInfoCutLevelsWhereTheArchiveSays) {
    nebu::test::TempDir dir;
    nebu::test::TempDir scratch;
    // Points with x = 0, 1, 2, ... in block 0 and 1000, 1001, ... in block 1.
    const std::vector<std::vector<Point>> blocks = {nebu::test::MakePoints(200, 0), nebu::test::MakePoints(50, 1000)};
    const std::vector<std::uint32_t> capacities = {16, 32, 64, 128};
    dir.WriteFile("stored.nebu", nebu::test::LegacyArchiveOf(nebu::test::CutOverLevels(blocks, capacities), capacities).Bytes());

    const auto run = [&](const std::vector<std::string>& arguments) {
        const nebutool::test::ToolRun done = nebutool::test::RunTool(arguments, scratch.Root());
        EXPECT_EQ(done.status, 0) << done.errors;
    };
    // Level 1 is points 16 to 47 of each block.
    run({"export", dir.Child("stored.nebu").string(), "-o", dir.Child("level1.xyz").string(), "--levels", "1-1"});
    std::multiset<float> expected;
    for (const auto& block : blocks) {
        for (std::size_t i = 16; i < 48; ++i) expected.insert(block[i].x);
    }
    EXPECT_EQ(ExportedX(dir.ReadFile("level1.xyz")), expected);

    // Info counts each level's points by the same capacities.
    const std::string command = std::string(NEBU_TOOL_BINARY) + " info --json '" + dir.Child("stored.nebu").string() + "'";
    FILE* info = ::popen(command.c_str(), "r");
    ASSERT_NE(info, nullptr);
    std::string text;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, info)) > 0;) text.append(buffer, got);
    ASSERT_EQ(::pclose(info), 0);
    const nlohmann::json levels = nlohmann::json::parse(text)["levels"];
    ASSERT_EQ(levels.size(), 4u);
    // Block 0 holds 16, 32, 64 and 88 points; block 1 16, 32 and 2.
    const std::uint64_t points[] = {32, 64, 66, 88};
    for (std::size_t level = 0; level < 4; ++level) {
        EXPECT_EQ(levels[level]["capacity"], capacities[level]) << level;
        EXPECT_EQ(levels[level]["points"], points[level]) << level;
    }
}

}  // namespace
