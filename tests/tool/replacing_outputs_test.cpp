// What `nebu export`, `preview` and `web` do to the files a user names: the
// real binary run on small archives. Nothing is
// destroyed unless the command succeeded in replacing it, an output that is
// one of the inputs is refused before any work, and leftovers of killed
// runs are swept.
#include <gtest/gtest.h>

#include <nebuapi/nebuapi.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "site_archives.h"
#include "tool/tool_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nebutool::test::RunTool;
using nebutool::test::ToolRun;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every entry of a folder and below: a file's bytes, a link's target, or a
// folder's mark.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        if (entry.is_symlink()) {
            entries[name] = "link to " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            entries[name] = "folder";
        } else {
            entries[name] = ReadFile(entry.path());
        }
    }
    return entries;
}

// A process id that no process has: a child's, once it has been reaped.
pid_t EndedProcess() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

class ReplacingOutputs : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(nebutool::test::WriteSingleFile(dir.Path("scan.nebu")));
        ASSERT_NO_FATAL_FAILURE(nebutool::test::WriteHyperLevel(dir.Path("grow.nebu")));
    }

    std::string At(const std::string& name) const { return dir.Child(name).string(); }
    ToolRun Run(const std::vector<std::string>& arguments, const fs::path& folder = {}) const {
        return RunTool(arguments, scratch.Root(), folder);
    }

    nebu::test::TempDir dir;
    nebu::test::TempDir scratch;  // the tool's stdout and stderr, out of `dir`
};

TEST_F(ReplacingOutputs, ExportAndPreviewRefuseAnArchivesFileOrAnExistingFileAndTouchNothing) {
    dir.WriteFile("thesis.doc", "my thesis");
    dir.WriteFile("mine.las", "my own LAS");
    dir.WriteFile("mine.png", "my own picture");
    fs::create_hard_link(dir.Child("scan.nebu"), dir.Child("hard.las"));
    fs::create_symlink("scan.nebu", dir.Child("soft.ply"));
    fs::create_hard_link(dir.Child("grow.nebu2"), dir.Child("level.xyz"));
    fs::create_directory(dir.Child("folder.las"));
    struct Case {
        std::vector<std::string> arguments;
        std::string said;  // in the one line on stderr
    };
    const std::vector<Case> cases = {
        {{"export", At("scan.nebu"), "-o", At("thesis.doc")}, "cannot write the extension '.doc'"},
        {{"export", At("scan.nebu"), "-o", At("scan.nebu"), "--force"}, "cannot write the extension '.nebu'"},
        {{"export", At("scan.nebu"), "-o", At("hard.las"), "--force"}, "is the archive's own file"},
        {{"export", At("scan.nebu"), "-o", At("soft.ply"), "--force"}, "is the archive's own file"},
        {{"export", At("grow.nebu"), "-o", At("level.xyz"), "--force"}, "is the archive's own file"},
        {{"export", At("scan.nebu"), "-o", At("mine.las")}, "exists (--force replaces it)"},
        {{"export", At("scan.nebu"), "-o", At("folder.las"), "--force"}, "is a folder"},
        {{"preview", At("scan.nebu"), "-o", At("folder.las"), "--force"}, "is a folder"},
        {{"preview", At("grow.nebu"), "-o", At("grow.nebu3"), "--force"}, "is the archive's own file"},
        {{"preview", At("grow.nebu"), "-o", At("grow.nebu"), "--force"}, "is the archive's own file"},
        {{"preview", At("scan.nebu"), "-o", dir.Root().string() + "/./hard.las", "--force"}, "is the archive's own file"},
        {{"preview", At("scan.nebu"), "-o", At("mine.png")}, "exists (--force replaces it)"},
    };
    const auto before = Snapshot(dir.Root());
    for (const Case& c : cases) {
        const std::string& output = c.arguments[3];
        SCOPED_TRACE(c.arguments[0] + " -o " + output);
        const ToolRun run = Run(c.arguments);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.errors.rfind("nebu " + c.arguments[0] + ": " + output + ": ", 0), 0u) << run.errors;
        EXPECT_NE(run.errors.find(c.said), std::string::npos) << run.errors;
        EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
        EXPECT_TRUE(Snapshot(dir.Root()) == before);
    }
}

TEST_F(ReplacingOutputs, ForceReplacesAFileAndAFailedRunLeavesItByteForByte) {
    for (const std::string name : {"old.las", "old.png"}) dir.WriteFile(name, "the old " + name);
    const ToolRun exported = Run({"export", At("scan.nebu"), "-o", At("old.las"), "--force"});
    ASSERT_EQ(exported.status, 0) << exported.errors;
    EXPECT_EQ(dir.ReadFile("old.las").substr(0, 4), "LASF");
    const ToolRun drawn = Run({"preview", At("scan.nebu"), "-o", At("old.png"), "--force"});
    ASSERT_EQ(drawn.status, 0) << drawn.errors;
    EXPECT_EQ(dir.ReadFile("old.png").substr(0, 8), "\x89PNG\r\n\x1a\n");

    // A point that LAS cannot hold, after many it can: the export fails
    // once the file is well under way.
    std::vector<nebutool::test::Point> block = nebutool::test::Block(3000, 0);
    block[2999].x = std::nanf("");
    {
        nebuapi::NEBULegacyWriter writer(dir.Path("nan.nebu"));
        ASSERT_TRUE(writer.AddSpatialBlock(block, false));
        ASSERT_TRUE(writer.Close());
    }
    const auto before = Snapshot(dir.Root());
    const ToolRun failed = Run({"export", At("nan.nebu"), "-o", At("old.las"), "--force"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.errors.rfind("nebu export: " + At("old.las") + ": cannot write the point (nan", 0), 0u) << failed.errors;
    // The old file as it was, and no temporary beside it.
    EXPECT_TRUE(Snapshot(dir.Root()) == before);
}

TEST_F(ReplacingOutputs, ARunSweepsTheTemporariesOfKilledRunsOfTheSameOutput) {
    // Left by a run that was killed, by one that still runs (this test), and
    // by a killed run of another output.
    const std::string dead = std::to_string(EndedProcess());
    const std::string live = std::to_string(::getpid());
    dir.WriteFile(".out.las.nebu-tmp-" + dead + "-1", "killed");
    dir.WriteFile(".out.las.nebu-tmp-" + live + "-2", "running");
    dir.WriteFile(".other.las.nebu-tmp-" + dead + "-3", "another output's");
    fs::create_directory(dir.Child(".site.nebu-tmp-" + dead + "-4"));
    dir.WriteFile(".site.nebu-tmp-" + dead + "-4/index.html", "a killed site");
    auto expected = Snapshot(dir.Root());

    ASSERT_EQ(Run({"export", At("scan.nebu"), "-o", At("out.las")}).status, 0);
    ASSERT_EQ(Run({"web", At("scan.nebu"), "-o", At("site")}).status, 0);
    expected.erase(".out.las.nebu-tmp-" + dead + "-1");
    expected.erase(".site.nebu-tmp-" + dead + "-4");
    expected.erase(".site.nebu-tmp-" + dead + "-4/index.html");
    auto after = Snapshot(dir.Root());
    EXPECT_EQ(after.count("out.las"), 1u);
    EXPECT_EQ(after.count("site/archive.json"), 1u);
    for (auto entry = after.begin(); entry != after.end();) {
        const bool made = entry->first == "out.las" || entry->first.rfind("site", 0) == 0;
        entry = made ? after.erase(entry) : std::next(entry);
    }
    EXPECT_TRUE(after == expected);
}

TEST_F(ReplacingOutputs, WebForceReplacesTheSiteAndTheCurrentFolderToo) {
    fs::create_directories(dir.Child("site"));
    dir.WriteFile("site/mine.txt", "old");
    const ToolRun refused = Run({"web", At("scan.nebu"), "-o", "."}, dir.Child("site"));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.errors, "nebu web: .: is not empty (--force replaces it and all it holds)\n");
    EXPECT_EQ(dir.ReadFile("site/mine.txt"), "old");

    for (const std::string output : {".", "../site", "./"}) {
        SCOPED_TRACE(output);
        const ToolRun run = Run({"web", At("grow.nebu"), "-o", output, "--force"}, dir.Child("site"));
        ASSERT_EQ(run.status, 0) << run.errors;
        EXPECT_EQ(run.errors, "");
        const auto site = Snapshot(dir.Child("site"));
        EXPECT_EQ(site.count("mine.txt"), 0u);
        EXPECT_EQ(site.count("grow.nebu4"), 1u);
        EXPECT_EQ(site.count("archive.json"), 1u);
        // Nothing beside the folder but what was there.
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.Root())) names.insert(entry.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"scan.nebu", "grow.nebu", "grow.nebu0", "grow.nebu1", "grow.nebu2",
                                                "grow.nebu3", "grow.nebu4", "site"}));
        dir.WriteFile("site/mine.txt", "old");
    }
}

}  // namespace
