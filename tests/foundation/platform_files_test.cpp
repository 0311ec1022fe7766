#include "foundation/platform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/special_files.h"
#include "support/temp_dir.h"

namespace {

using namespace nebu;
using nebu::test::TempDir;
using nebu::test::kAtOnce;
using nebu::test::kSystemHasFifos;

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

TEST(PlatformFiles, OnlyRegularFilesOpenForReading) {
    TempDir dir;
    Platform& platform = SystemPlatform();
    dir.WriteFile("a.nebu", "archive");
    std::filesystem::create_directory(dir.Child("folder"));
    struct Case {
        std::string name;
        std::wstring path;
        bool regular;
    };
    std::vector<Case> cases = {
        {"regular file", dir.Path("a.nebu"), true},
        {"directory", dir.Path("folder"), false},
        {"character device", nebu::test::CharacterDevice(), false},
        {"missing", dir.Path("missing"), false},
    };
    std::vector<std::filesystem::path> fifos;
    if (kSystemHasFifos) {
        fifos.push_back(dir.Child("fifo"));
        ASSERT_TRUE(nebu::test::MakeFifo(fifos.back()));
        std::filesystem::create_symlink(dir.Child("a.nebu"), dir.Child("link.nebu"));
        std::filesystem::create_symlink(dir.Child("fifo"), dir.Child("fifo-link"));
        cases.push_back({"FIFO", dir.Path("fifo"), false});
        cases.push_back({"link to a regular file", dir.Path("link.nebu"), true});
        cases.push_back({"link to a FIFO", dir.Path("fifo-link"), false});
    }

    const NativeEvent event = platform.CreateReadEvent();
    for (const Case& c : cases) {
        EXPECT_EQ(platform.IsRegularFile(c.path), c.regular) << c.name;
        for (const bool positioned : {false, true}) {
            NativeHandle file = kInvalidHandle;
            std::int32_t error = 0;
            EXPECT_TRUE(nebu::test::ReturnsWithin(kAtOnce, fifos, [&] {
                file = platform.OpenForRead(c.path, positioned);
                error = platform.LastError();
            })) << c.name;
            EXPECT_EQ(file != kInvalidHandle, c.regular) << c.name << " positioned " << positioned;
            if (file == kInvalidHandle) {
                EXPECT_NE(error, 0) << c.name << ": a refusal leaves its reason";
                continue;
            }
            char bytes[16] = {};
            const Transfer read = platform.ReadAt(file, bytes, sizeof bytes, 0, event);
            EXPECT_EQ(read.status, Transfer::Done) << c.name;
            EXPECT_EQ(std::string(bytes, read.bytes), "archive") << c.name;
            EXPECT_TRUE(platform.Close(file));
        }
    }
}

}  // namespace
