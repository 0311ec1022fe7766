// `nebu build` of LAZ files as a user runs it: the archive of a sample and
// what `nebu info` says of it, and a damaged file refused in one line with
// nothing written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "tool/laz_files.h"
#include "tool/tool_process.h"

namespace nebutool::test {
namespace {

class LazCommand : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(LazSampleFolder() / "autzen_trim.laz")) {
            GTEST_SKIP() << "no LAZ samples in " << LazSampleFolder();
        }
    }
    nebu::test::TempDir dir;
    nebu::test::TempDir scratch;
};

TEST_F(LazCommand, InfoOfTheBuiltArchiveGivesItsPointsAndCoordinateSystem) {
    const std::string archive = dir.Child("autzen.nebu").string();
    const ToolRun build = RunTool({"build", (LazSampleFolder() / "autzen_trim.laz").string(), "-o", archive}, scratch.Root());
    ASSERT_EQ(build.status, 0) << build.errors;
    const ToolRun info = RunTool({"info", archive}, scratch.Root());
    ASSERT_EQ(info.status, 0) << info.errors;
    EXPECT_NE(info.output.find("points     110000 in "), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("NAD_1983_HARN_Lambert_Conformal_Conic"), std::string::npos) << info.output;
}

TEST_F(LazCommand, ADamagedChunkIsOneLineAndNothingIsWritten) {
    std::string file = FileBytes(LazSampleFolder() / "autzen_trim.laz");
    const LazFacts facts = ReadLazFacts(file);
    file[static_cast<std::size_t>(facts.chunks[1].offset + facts.chunks[1].bytes / 2)] ^= 0x5A;
    const std::string damaged = dir.Child("damaged.laz").string();
    WriteBytes(damaged, file);
    const ToolRun run = RunTool({"build", damaged, "-o", dir.Child("out.nebu").string()}, scratch.Root());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
    EXPECT_NE(run.errors.find(damaged + ": byte "), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find("chunk 1 of 3 (points 50000 to 99999)"), std::string::npos) << run.errors;
    // Only the damaged input is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Root()), std::filesystem::directory_iterator()), 1);

    // Without colour, an input is read ahead of its turn, behind a good
    // one: it fails the same, in its turn.
    std::string grey = FileBytes(LazSampleFolder() / "lone-star.laz");
    const LazFacts greyFacts = ReadLazFacts(grey);
    grey[static_cast<std::size_t>(greyFacts.chunks[1].offset + greyFacts.chunks[1].bytes / 2)] ^= 0x5A;
    const std::string behind = dir.Child("behind.laz").string();
    WriteBytes(behind, grey);
    const ToolRun second = RunTool({"build", (LazSampleFolder() / "lone-star.laz").string(), behind, "-o",
                                    dir.Child("out.nebu").string()},
                                   scratch.Root());
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.errors.find(behind + ": byte "), std::string::npos) << second.errors;
    EXPECT_NE(second.errors.find("chunk 1 of 11 (points 50000 to 99999)"), std::string::npos) << second.errors;
    EXPECT_FALSE(std::filesystem::exists(dir.Child("out.nebu")));
}

}  // namespace
}  // namespace nebutool::test
