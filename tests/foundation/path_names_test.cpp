#include "foundation/path_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace {

using namespace nebu;
using nebu::test::TempDir;

TEST(PathNames, LongPathPrefixIsFoundAnywhere) {
    EXPECT_TRUE(HasLongPathPrefix(L"\\\\?\\C:\\a.nebu"));
    EXPECT_TRUE(HasLongPathPrefix(L"x\\\\?\\y"));
    EXPECT_FALSE(HasLongPathPrefix(L"\\\\.\\C:\\a.nebu"));
    EXPECT_FALSE(HasLongPathPrefix(L"/tmp/a.nebu"));
}

TEST(PathNames, MissingPathsStayAsGiven) {
    TempDir dir;
    const std::wstring missing = dir.Path("nothing/here.nebu");
    EXPECT_EQ(ShortPathName(missing), missing);
    EXPECT_EQ(LongPathName(missing), missing);
}

// Without short names, both spellings are the canonical absolute path.
TEST(PathNames, ExistingFilesGetOneCanonicalSpelling) {
    TempDir dir;
    std::filesystem::create_directory(dir.Child("sub"));
    dir.WriteFile("sub/a.nebu", "");
    std::filesystem::create_symlink(dir.Child("sub"), dir.Child("link"));
    const std::wstring canonical = std::filesystem::canonical(dir.Child("sub/a.nebu")).wstring();

    for (const std::wstring& spelling :
         {dir.Path("sub/a.nebu"), dir.Path("sub/../sub/./a.nebu"), dir.Path("link/a.nebu")}) {
        EXPECT_EQ(ShortPathName(spelling), canonical);
        EXPECT_EQ(LongPathName(spelling), canonical);
    }
}

TEST(PathNames, ShortNamesThatWouldNotFitStayAsGiven) {
    TempDir dir;
    std::filesystem::path deep = dir.Root();
    for (int i = 0; i < 6; ++i) deep /= std::string(100, static_cast<char>('a' + i));
    std::filesystem::create_directories(deep);
    const std::wstring file = (deep / "f.nebu").wstring();
    std::ofstream(deep / "f.nebu").put('x');
    EXPECT_EQ(ShortPathName(file), file);
    EXPECT_EQ(LongPathName(file), std::filesystem::canonical(deep / "f.nebu").wstring());
}

TEST(PathNames, SameFolderComparesDriveAndDirectoryText) {
    struct Case {
        const wchar_t* a;
        const wchar_t* b;
        bool same;
    };
    const Case cases[] = {
        {L"C:\\data\\a.nebu", L"C:\\data\\b.nebu", true},
        {L"C:\\data\\a.nebu", L"c:\\data\\a.nebu", false},
        {L"C:\\data\\a.nebu", L"C:\\Data\\a.nebu", false},
        {L"/data/a.nebu", L"/data/b.other", true},
        {L"/data/a.nebu", L"/data/sub/a.nebu", false},
        {L"C:/data\\a.nebu", L"C:/data\\b", true},
        {L"C:a.nebu", L"C:b.nebu", true},
        {L"C:a.nebu", L"D:a.nebu", false},
        {L"a.nebu", L"b.nebu", true},
        {L"a.nebu", L"./a.nebu", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsSameFolder(c.a, c.b), c.same) << std::filesystem::path(c.a).string();
}

}  // namespace
