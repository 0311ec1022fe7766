#include "foundation/platform.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace {

using namespace nebu;
using nebu::test::TempDir;

TEST(PlatformFiles, RenameMovesButNeverReplaces) {
    TempDir dir;
    Platform& platform = SystemPlatform();
    const std::wstring source = dir.WriteFile("a.nebu", "archive");
    const std::wstring taken = dir.WriteFile("taken.nebu", "other");

    EXPECT_FALSE(platform.RenameFile(source, taken));
    EXPECT_EQ(dir.ReadFile("a.nebu"), "archive");
    EXPECT_EQ(dir.ReadFile("taken.nebu"), "other");

    EXPECT_TRUE(platform.RenameFile(source, dir.Path("b.nebu")));
    EXPECT_FALSE(platform.FileExists(source));
    EXPECT_EQ(dir.ReadFile("b.nebu"), "archive");
    EXPECT_FALSE(platform.RenameFile(source, dir.Path("c.nebu")));
}

TEST(PlatformFiles, CopyReplacesAndRemoveDeletes) {
    TempDir dir;
    Platform& platform = SystemPlatform();
    const std::wstring source = dir.WriteFile("a.nebu", "new");
    const std::wstring target = dir.WriteFile("b.nebu", "old and longer");

    EXPECT_TRUE(platform.CopyFileReplacing(source, target));
    EXPECT_EQ(dir.ReadFile("b.nebu"), "new");
    EXPECT_FALSE(platform.CopyFileReplacing(dir.Path("missing"), target));
    EXPECT_EQ(dir.ReadFile("b.nebu"), "new");

    EXPECT_TRUE(platform.RemoveFile(target));
    EXPECT_FALSE(platform.FileExists(target));
    EXPECT_FALSE(platform.RemoveFile(target));
}

}  // namespace
