// Files named beyond any one code page (Latin, CJK and an emoji outside the
// 16-bit range), in a folder named so too: every command of the real binary
// reaches the very names given, and the tool's UTF-8 and wide strings cross
// into each other as the library's do.
#include <gtest/gtest.h>

#include <nebuapi/nebuapi.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "text.h"
#include "tool/tool_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nebutool::test::RunTool;
using nebutool::test::ToolRun;

const std::string kName = "caf\u00e9 \u6771\u4eac \U0001F680";

TEST(UnicodeNames, EveryCommandReachesTheFilesNamed) {
    const nebu::test::TempDir dir;
    const nebu::test::TempDir scratch;
    const fs::path folder = dir.Child(kName);
    fs::create_directory(folder);
    const std::string base = (folder / kName).string();
    std::ofstream(base + ".xyz") << "1 2 3\n4 5 6\n7 8 9\n";
    const auto run = [&](const std::vector<std::string>& arguments) {
        const ToolRun done = RunTool(arguments, scratch.Root());
        EXPECT_EQ(done.status, 0) << arguments[0] << ": " << done.errors;
        return done;
    };

    run({"build", base + ".xyz", "-o", base + ".nebu"});
    ASSERT_TRUE(fs::is_regular_file(base + ".nebu"));
    {
        nebuapi::NEBUReader reader(nebutool::Widen(base + ".nebu"), 1);
        EXPECT_EQ(reader.GetPointCount(), 3u);
        const nlohmann::json description = nlohmann::json::parse(nebutool::Narrow(reader.GetDescription()));
        EXPECT_EQ(description["sources"], nlohmann::json::array({base + ".xyz"}));
    }
    EXPECT_NE(run({"info", base + ".nebu"}).output.find(base + ".nebu: version"), std::string::npos);
    EXPECT_NE(run({"verify", base + ".nebu"}).output.find(base + ".nebu: OK, 3 points"), std::string::npos);

    run({"export", base + ".nebu", "-o", base + ".ply"});
    EXPECT_TRUE(std::regex_search(dir.ReadFile(kName + "/" + kName + ".ply"), std::regex("\nelement vertex 3 *\n")));
    run({"preview", base + ".nebu", "-o", base + ".png", "--size", "64"});
    EXPECT_EQ(dir.ReadFile(kName + "/" + kName + ".png").substr(1, 3), "PNG");
    const std::string site = base + " site";
    run({"web", base + ".nebu", "-o", site});
    EXPECT_EQ(dir.ReadFile(kName + "/" + kName + " site/" + kName + ".nebu"), dir.ReadFile(kName + "/" + kName + ".nebu"));
    const nlohmann::json archive = nlohmann::json::parse(dir.ReadFile(kName + "/" + kName + " site/archive.json"));
    EXPECT_EQ(archive["levels"][0]["file"], kName + ".nebu");
}

TEST(UnicodeNames, Utf8AndWideStringsCrossIntoEachOther) {
    struct Case {
        std::string utf8;
        std::wstring wide;
        std::string back;  // Narrow(wide): utf8 where it is well formed
    };
    const std::wstring replaced(1, L'\uFFFD');
    const std::string replacement = "\xEF\xBF\xBD";
    const std::wstring lone(1, static_cast<wchar_t>(0xD800));
    for (const Case& c : {
             Case{kName, L"caf\u00e9 \u6771\u4eac \U0001F680", kName},
             // Bytes of no well-formed sequence: one U+FFFD each.
             Case{"caf\xE9", L"caf" + replaced, "caf" + replacement},
             Case{"\xE6\x9D", replaced + replaced, replacement + replacement},
             Case{"\xC0\xAF", replaced + replaced, replacement + replacement},
             Case{"\x80!", replaced + L"!", replacement + "!"},
             Case{"\xF4\x90\x80\x80", replaced + replaced + replaced + replaced,
                  replacement + replacement + replacement + replacement},
             // A lone surrogate, as a Windows name may hold, as its own sequence.
             Case{"\xED\xA0\x80", lone, "\xED\xA0\x80"},
         }) {
        SCOPED_TRACE(testing::PrintToString(c.utf8));
        EXPECT_EQ(nebutool::Widen(c.utf8), c.wide);
        EXPECT_EQ(nebutool::Narrow(c.wide), c.back);
    }
}

}  // namespace
