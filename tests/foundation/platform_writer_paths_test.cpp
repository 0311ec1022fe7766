// The system calls behind where writers put archives: absolute paths, the
// read-only mark, and replacing a read-only file that a reader holds.
#include "foundation/platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace nebu;
using nebu::test::TempDir;

std::wstring InCurrentFolder(const std::wstring& name) {
    const std::wstring folder = fs::current_path().make_preferred().wstring();
    return folder + (folder.back() == fs::path::preferred_separator ? L"" : std::wstring(1, fs::path::preferred_separator)) +
           name;
}

void MarkReadOnly(const fs::path& file, bool readOnly) {
    fs::permissions(file, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    readOnly ? fs::perm_options::remove : fs::perm_options::add);
}

TEST(PlatformWriterPaths, AbsolutePathsAreTheOnesTheSystemWouldUse) {
    TempDir dir;
    struct Case {
        std::string name;
        std::wstring path;
        std::wstring absolute;
    };
    const bool windows = NEBUAPI_TESTS_ON_WINDOWS;
    const Case cases[] = {
        {"relative", L"a.nebu", InCurrentFolder(L"a.nebu")},
        {"relative with a step back", windows ? L"sub\\..\\b.nebu" : L"sub/../b.nebu",
         windows ? InCurrentFolder(L"b.nebu") : InCurrentFolder(L"sub/../b.nebu")},
        {"absolute", dir.Path("c.nebu"), dir.Path("c.nebu")},
        {"trailing dots and spaces", dir.Path("d.nebu. ."), windows ? dir.Path("d.nebu") : dir.Path("d.nebu. .")},
        // Such a path reaches the file system as it is spelt.
        {"long-path prefix", L"\\\\?\\" + dir.Path("e.nebu."),
         windows ? L"\\\\?\\" + dir.Path("e.nebu.") : InCurrentFolder(L"\\\\?\\" + dir.Path("e.nebu."))},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SystemPlatform().AbsolutePath(c.path), c.absolute) << c.name;
    }
}

TEST(PlatformWriterPaths, OnlyFilesMarkedReadOnlyAreReadOnly) {
    TempDir dir;
    dir.WriteFile("plain.nebu", "archive");
    dir.WriteFile("marked.nebu", "archive");
    fs::create_directory(dir.Child("folder"));
    MarkReadOnly(dir.Child("marked.nebu"), true);
    Platform& platform = SystemPlatform();
    EXPECT_TRUE(platform.IsReadOnlyFile(dir.Path("marked.nebu")));
    EXPECT_FALSE(platform.IsReadOnlyFile(dir.Path("plain.nebu")));
    EXPECT_FALSE(platform.IsReadOnlyFile(dir.Path("folder")));
    EXPECT_FALSE(platform.IsReadOnlyFile(dir.Path("missing.nebu")));
    MarkReadOnly(dir.Child("marked.nebu"), false);
    EXPECT_FALSE(platform.IsReadOnlyFile(dir.Path("marked.nebu")));
}

TEST(PlatformWriterPaths, AReplacedReadOnlyFileGoesWithItsLastReader) {
    TempDir dir;
    Platform& platform = SystemPlatform();
    const std::wstring target = dir.WriteFile("ro.nebu", "old");
    const std::wstring source = dir.WriteFile("new.nebu", "new");
    MarkReadOnly(dir.Child("ro.nebu"), true);
    const NativeHandle reader = platform.OpenForRead(target, false);
    ASSERT_NE(reader, kInvalidHandle);

    EXPECT_TRUE(platform.RenameReplacing(source, target));
    EXPECT_TRUE(platform.Close(reader));
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.Root())) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"ro.nebu"});
    EXPECT_EQ(dir.ReadFile("ro.nebu"), "new");
    std::error_code ignored;
    fs::permissions(dir.Child("ro.nebu"), fs::perms::owner_write, fs::perm_options::add, ignored);
}

}  // namespace
