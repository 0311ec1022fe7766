// `nebu web`: the site written as files, and the folders it refuses.
#include <gtest/gtest.h>

#include <nebuapi/nebuapi.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "commands.h"
#include "site_archives.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Opened as binary, so the bytes compare exactly as they lie on disk. A file that cannot be opened
// reads as an empty string instead of raising an error.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lists the entries directly in the folder, subfolders included but not entered. A set makes the
// comparison independent of the order in which the file system lists them.
std::set<std::string> Names(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().u8string());
    return names;
}

class Web : public ::testing::Test {
protected:
    // A fatal failure inside a helper returns from that helper only; the wrapping assertion ends
    // the setup too, and the test body is then not run on missing archives.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(nebutool::test::WriteSingleFile(dir.Path("scan.nebu")));
        ASSERT_NO_FATAL_FAILURE(nebutool::test::WriteHyperLevel(dir.Path("grow.nebu")));
    }

    // Both names are taken relative to the temporary folder, and the command's exit status comes
    // back: 0 for a written site, 1 for a refusal or failure.
    int RunWeb(const std::string& archive, const std::string& output, bool force = false) {
        return nebutool::RunWeb({dir.Child(archive).u8string(), dir.Child(output).u8string(), force});
    }

    nebu::test::TempDir dir;
};

TEST_F(Web, WritesTheViewerTheDescriptionAndTheArchivesFiles) {
    struct Case {
        std::string archive;
        std::set<std::string> archiveFiles;
    };
    // One archive is a single file, the other a main file with five numbered ones beside it, all
    // of which have to reach the site.
    for (const Case& c : {Case{"scan.nebu", {"scan.nebu"}},
                          Case{"grow.nebu", {"grow.nebu", "grow.nebu0", "grow.nebu1", "grow.nebu2", "grow.nebu3", "grow.nebu4"}}}) {
        SCOPED_TRACE(c.archive);
        const fs::path site = dir.Child("site-" + c.archive);
        ASSERT_EQ(RunWeb(c.archive, "site-" + c.archive), 0);
        std::set<std::string> expected = c.archiveFiles;
        // The viewer's file names are read from its folder, so a file added there is expected in
        // the site without a change here.
        for (const auto& entry : fs::directory_iterator(NEBU_VIEWER_FOLDER)) {
            const std::string name = entry.path().filename().u8string();
            expected.insert(name);
            EXPECT_TRUE(ReadFile(site / name) == ReadFile(entry.path())) << name;
        }
        expected.insert("archive.json");
        // Whole sets are compared, so a file too many in the site fails as well as one missing.
        EXPECT_EQ(Names(site), expected);
        for (const std::string& name : c.archiveFiles) EXPECT_TRUE(ReadFile(site / name) == ReadFile(dir.Child(name))) << name;

        // The copies' description leads to the same points as the archive's reader.
        const nlohmann::json description = nlohmann::json::parse(ReadFile(site / "archive.json"));
        nebuapi::NEBUReader reader(dir.Path(c.archive), 1);
        EXPECT_EQ(description["pointCount"], reader.GetPointCount());
        const auto runs = nebutool::test::BlockRuns(description);
        // Fatal, because the loop below uses one index for both the runs and the reader's blocks.
        ASSERT_EQ(runs.size(), reader.GetBlockInfo().size());
        for (std::size_t block = 0; block < runs.size(); ++block) {
            std::string points;
            for (const nebutool::test::FileRun& run : runs[block]) {
                const std::string file = ReadFile(site / run.file);
                // Checked before the cut: substr throws for an offset past the end and silently
                // shortens a run that reaches beyond it.
                ASSERT_LE(run.offset + run.bytes, file.size());
                points += file.substr(run.offset, run.bytes);
            }
            // A block may be spread over several runs; joined in their listed order they must
            // equal the block's bytes as the reader gives them. Comparing inside EXPECT_TRUE keeps
            // those bytes out of the failure message.
            EXPECT_TRUE(points == nebutool::test::FullBlock(reader, static_cast<int>(block),
                                                            reader.GetBlockInfo()[block].pointCount))
                << "block " << block;
        }
    }
}

TEST_F(Web, RefusesAFolderInUseUnlessForcedAndLeavesNothingOnFailure) {
    // A folder that is not empty is kept as it is...
    fs::create_directory(dir.Child("site"));
    std::ofstream(dir.Child("site") / "mine.txt") << "keep";
    EXPECT_EQ(RunWeb("scan.nebu", "site"), 1);
    EXPECT_EQ(Names(dir.Child("site")), std::set<std::string>{"mine.txt"});
    // ... unless forced, which replaces it.
    EXPECT_EQ(RunWeb("grow.nebu", "site", true), 0);
    EXPECT_EQ(Names(dir.Child("site")).count("mine.txt"), 0u);
    EXPECT_EQ(Names(dir.Child("site")).count("grow.nebu4"), 1u);

    // An empty folder, or one named with a trailing separator, is taken.
    fs::create_directory(dir.Child("empty"));
    EXPECT_EQ(RunWeb("scan.nebu", "empty"), 0);
    EXPECT_EQ(Names(dir.Child("empty")).count("scan.nebu"), 1u);
    // Calls the command directly to append the separator to the path. This folder does not exist
    // beforehand.
    EXPECT_EQ(nebutool::RunWeb({dir.Child("scan.nebu").u8string(), dir.Child("slash").u8string() + "/", false}), 0);
    EXPECT_EQ(Names(dir.Child("slash")).count("archive.json"), 1u);

    // Never a folder holding the archive, forced or not.
    fs::create_directory(dir.Child("inner"));
    fs::copy_file(dir.Child("scan.nebu"), dir.Child("inner") / "scan.nebu");
    EXPECT_EQ(RunWeb("inner/scan.nebu", "inner", true), 1);
    // Here the archive lies one level below the output folder, so a folder further up the
    // archive's path is refused as well.
    EXPECT_EQ(nebutool::RunWeb({dir.Child("inner/scan.nebu").u8string(), dir.Root().u8string(), true}), 1);
    EXPECT_EQ(Names(dir.Child("inner")), std::set<std::string>{"scan.nebu"});

    // A file in the way, an archive that cannot be read: nothing is written.
    std::ofstream(dir.Child("file")) << "a file";
    // Force replaces a folder, but not a plain file of that name.
    EXPECT_EQ(RunWeb("scan.nebu", "file", true), 1);
    EXPECT_EQ(ReadFile(dir.Child("file")), "a file");
    std::ofstream(dir.Child("broken.nebu")) << "not an archive";
    EXPECT_EQ(RunWeb("broken.nebu", "out"), 1);
    EXPECT_EQ(RunWeb("broken.nebu", "site", true), 1);
    // The forced run on the unreadable archive failed, yet the site from the earlier forced run is
    // still there: the old folder must not be given up before the new site can be made.
    EXPECT_EQ(Names(dir.Child("site")).count("grow.nebu4"), 1u);
    // The full listing shows that the failed runs left neither "out" nor a temporary entry behind.
    // Any step added above that creates something in the root must be listed here too.
    EXPECT_EQ(Names(dir.Root()), (std::set<std::string>{"scan.nebu", "grow.nebu", "grow.nebu0", "grow.nebu1", "grow.nebu2",
                                                       "grow.nebu3", "grow.nebu4", "site", "empty", "slash", "inner",
                                                       "file", "broken.nebu"}));
}

}  // namespace
