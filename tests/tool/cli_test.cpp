// The command line itself, run as a user runs it: the version, and the
// defaults every subcommand's help shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tool/tool_process.h"

namespace {

using nebutool::test::RunTool;

TEST(CommandLine, VersionIsTheProjectsOnOneLine) {
    const nebu::test::TempDir dir;
    const nebutool::test::ToolRun run = RunTool({"--version"}, dir.Root());
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.output, std::string("nebu ") + NEBU_TEST_VERSION + "\n");
}

TEST(CommandLine, HelpOfEverySubcommandShowsItsDefaults) {
    struct Case {
        std::string command;
        std::vector<std::string> shown;  // "--option ...=default", as CLI11 lays it out
    };
    const std::vector<Case> cases = {
        {"build", {"--writer TEXT:{cloud,scan,block}=cloud", "[0.0001 - 1]=0.02", "--origin TEXT=auto"}},
        {"export", {"--levels TEXT=all"}},
        {"preview", {"--levels TEXT=all", "=512", "--view TEXT:{top,front,side}=top", "--up TEXT:{x,y,z}=z"}},
        {"serve", {"=8080", "--bind TEXT=127.0.0.1"}},
        {"demo", {"folder TEXT=nebu-demo"}},
    };
    const nebu::test::TempDir dir;
    for (const Case& c : cases) {
        const nebutool::test::ToolRun run = RunTool({c.command, "--help"}, dir.Root());
        EXPECT_EQ(run.status, 0) << c.command << ": " << run.errors;
        for (const std::string& shown : c.shown) {
            EXPECT_NE(run.output.find(shown), std::string::npos) << c.command << " lacks " << shown << ":\n" << run.output;
        }
    }
}

}  // namespace
