// What `nebu build` does to the files a user names, and to the texts of its
// inputs: the real binary run on small point files. An input is never
// written over, an existing file that is not an archive is replaced only
// when forced, and the archive keeps its description whatever its inputs'
// names and texts hold.
#include <gtest/gtest.h>

#include <nebuapi/nebuapi.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "text.h"
#include "tool/las_files.h"
#include "tool/tool_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nebutool::test::RunTool;
using nebutool::test::ToolRun;

// Every file of a folder: its bytes, or a link's target.
std::map<std::string, std::string> Snapshot(const nebu::test::TempDir& dir) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::directory_iterator(dir.Root())) {
        const std::string name = entry.path().filename().string();
        entries[name] = entry.is_symlink() ? "link to " + fs::read_symlink(entry.path()).string() : dir.ReadFile(name);
    }
    return entries;
}

class BuildOutputs : public ::testing::Test {
protected:
    std::string At(const std::string& name) const { return dir.Child(name).string(); }
    ToolRun Run(const std::vector<std::string>& arguments) const { return RunTool(arguments, scratch.Root()); }

    nebu::test::TempDir dir;
    nebu::test::TempDir scratch;  // the tool's stdout and stderr, out of `dir`
};

TEST_F(BuildOutputs, BuildRefusesAnInputAsItsOutputOrItsWorkingFiles) {
    dir.WriteFile("in.xyz", "1 2 3\n4 5 6\n7 8 9\n");
    dir.WriteFile("more.xyz", "10 11 12\n");
    fs::create_hard_link(dir.Child("in.xyz"), dir.Child("hard.nebu"));
    fs::create_symlink("in.xyz", dir.Child("soft.nebu"));
    fs::copy_file(dir.Child("more.xyz"), dir.Child("out.nebu3"));
    fs::copy_file(dir.Child("more.xyz"), dir.Child("out.nebu.writing"));
    struct Case {
        std::vector<std::string> arguments;
        std::string said;
    };
    const std::vector<Case> cases = {
        {{"build", At("in.xyz"), "-o", At("in.xyz"), "--force"}, "is the input " + At("in.xyz")},
        {{"build", At("in.xyz"), "-o", At("hard.nebu"), "--force"}, "is the input " + At("in.xyz")},
        {{"build", At("more.xyz"), At("in.xyz"), "-o", At("soft.nebu")}, "is the input " + At("in.xyz")},
        // The writer's level files and temporary are the archive's path followed by a level number or ".writing".
        {{"build", At("in.xyz"), At("out.nebu3"), "-o", At("out.nebu"), "--force"}, "the input " + At("out.nebu3")},
        {{"build", At("out.nebu.writing"), "-o", At("out.nebu"), "--force"}, "the input " + At("out.nebu.writing")},
        // The library would write it under another name.
        {{"build", At("in.xyz"), "-o", At("lat\xe9.nebu")}, "the name is not UTF-8"},
    };
    const auto before = Snapshot(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        const ToolRun run = Run(c.arguments);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.errors.find(c.said), std::string::npos) << run.errors;
        EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
        EXPECT_TRUE(Snapshot(dir) == before);
    }
}

TEST_F(BuildOutputs, BuildReplacesAnArchiveButAnotherFileOnlyWhenForced) {
    dir.WriteFile("in.xyz", "1 2 3\n4 5 6\n7 8 9\n");
    dir.WriteFile("more.xyz", "10 11 12\n");
    dir.WriteFile("notes.txt", "my notes");
    dir.WriteFile("scan.las", "not an archive either");
    for (const std::string name : {"notes.txt", "scan.las"}) {
        const ToolRun refused = Run({"build", At("in.xyz"), "-o", At(name)});
        EXPECT_EQ(refused.status, 1) << name;
        EXPECT_EQ(refused.errors, "nebu build: " + At(name) + ": exists and is not an archive (--force replaces it)\n");
        EXPECT_EQ(dir.ReadFile(name).substr(0, 3), name == "notes.txt" ? "my " : "not") << name;
    }
    // A folder is no file to replace, forced or not.
    std::filesystem::create_directory(dir.Child("folder.nebu"));
    const ToolRun folder = Run({"build", At("in.xyz"), "-o", At("folder.nebu"), "--force"});
    EXPECT_EQ(folder.status, 1);
    EXPECT_EQ(folder.errors, "nebu build: " + At("folder.nebu") + ": is a folder\n");
    const ToolRun forced = Run({"build", At("in.xyz"), "-o", At("notes.txt"), "--force"});
    ASSERT_EQ(forced.status, 0) << forced.errors;
    EXPECT_EQ(nebuapi::NEBUReader(dir.Path("notes.txt"), 1).GetPointCount(), 3u);
    // An archive is what build makes: it is replaced without asking.
    ASSERT_EQ(Run({"build", At("more.xyz"), "-o", At("scan.nebu")}).status, 0);
    ASSERT_EQ(nebuapi::NEBUReader(dir.Path("scan.nebu"), 1).GetPointCount(), 1u);
    const ToolRun again = Run({"build", At("in.xyz"), "-o", At("scan.nebu")});
    ASSERT_EQ(again.status, 0) << again.errors;
    EXPECT_EQ(nebuapi::NEBUReader(dir.Path("scan.nebu"), 1).GetPointCount(), 3u);
}

TEST_F(BuildOutputs, BuildKeepsTheDescriptionOfInputsWhoseTextsAreNotUtf8) {
    // A LAS whose WKT holds a Latin-1 byte, and a point file whose name does:
    // both far enough from zero that a lost origin shows.
    using nebutool::test::BuildLas;
    using nebutool::test::Vlr;
    const std::string wkt = "LOCAL_CS[\"caf\xE9\"]";
    dir.WriteFile("latin.las", BuildLas({4, 6}, {{29, 9, 4, 0}, {33, 13, 8, 0}}, Vlr("LASF_Projection", 2112, wkt + '\0'), 1));
    std::ofstream(dir.Child("caf\xE9.xyz")) << "1007.25 2002.25 1\n1008.25 2003.25 2\n";
    struct Case {
        std::string input;
        // The description's, with U+FFFD in place of the byte.
        std::string crs;
        std::string source;
    };
    for (const Case& c : {Case{"latin.las", "LOCAL_CS[\"caf\xEF\xBF\xBD\"]", At("latin.las")},
                          Case{"caf\xE9.xyz", "", At("caf\xEF\xBF\xBD.xyz")}}) {
        SCOPED_TRACE(c.input);
        const ToolRun built = Run({"build", At(c.input), "-o", At("out.nebu")});
        ASSERT_EQ(built.status, 0) << built.errors;
        {
            nebuapi::NEBUReader reader(dir.Path("out.nebu"), 1);
            const nlohmann::json description = nlohmann::json::parse(nebutool::Narrow(reader.GetDescription()));
            EXPECT_EQ(description["origin"], (nlohmann::json{1007.0, 2002.0, 1.0}));
            EXPECT_EQ(description.value("crs", ""), c.crs);
            EXPECT_EQ(description["sources"], nlohmann::json::array({c.source}));
        }
        const ToolRun exported = Run({"export", At("out.nebu"), "-o", At("out.xyz"), "--force"});
        ASSERT_EQ(exported.status, 0) << exported.errors;
        std::istringstream text(dir.ReadFile("out.xyz"));
        double x = 0, y = 0;
        std::vector<double> xs;
        while (text >> x >> y) {
            xs.push_back(x);
            text.ignore(1 << 10, '\n');
        }
        std::sort(xs.begin(), xs.end());
        EXPECT_EQ(xs, (std::vector<double>{1007.25, 1008.25}));
    }
}

}  // namespace
