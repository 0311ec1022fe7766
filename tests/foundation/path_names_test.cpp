/*
 * Checks conversions between short and long spellings of a path and a purely textual folder
 * comparison. The conversions look at the file system, so they run on files made in a temporary
 * folder and expect different results on Windows and POSIX. Paths that do not exist come back
 * unchanged.
 */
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
    // The device prefix differs in one character, a dot for the question mark, and must not match.
    EXPECT_FALSE(HasLongPathPrefix(L"\\\\.\\C:\\a.nebu"));
    EXPECT_FALSE(HasLongPathPrefix(L"/tmp/a.nebu"));
}

TEST(PathNames, MissingPathsStayAsGiven) {
    TempDir dir;
    const std::wstring missing = dir.Path("nothing/here.nebu");
    EXPECT_EQ(ShortPathName(missing), missing);
    EXPECT_EQ(LongPathName(missing), missing);
}

// A constant rather than a preprocessor branch, so both platforms' expectations are compiled
// everywhere.
constexpr bool kOnWindows = NEBUAPI_TESTS_ON_WINDOWS;

bool EndsWith(const std::wstring& text, const std::wstring& tail) {
    // The length test comes first because the subtraction would wrap around for a shorter text.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(PathNames, ExistingFilesHaveOneShortSpellingAndALongForm) {
    TempDir dir;
    std::filesystem::create_directory(dir.Child("sub"));
    dir.WriteFile("sub/a long file name.nebu", "");
    const std::wstring given = dir.Path("sub/a long file name.nebu");

    const std::wstring shortName = ShortPathName(given);
    EXPECT_FALSE(HasLongPathPrefix(shortName));
    EXPECT_TRUE(std::filesystem::equivalent(shortName, given));
    // Whichever spelling goes in, the short name must be stable after a trip through the long
    // form.
    EXPECT_EQ(ShortPathName(LongPathName(shortName)), shortName);
    // make_preferred turns the slash into a backslash on Windows, so the tail matches the native
    // form.
    EXPECT_TRUE(EndsWith(LongPathName(shortName), std::filesystem::path("sub/a long file name.nebu").make_preferred().wstring()));

    if (kOnWindows) {
        // Windows: an 8.3 name stands for the long one.
        EXPECT_NE(shortName, given);
        EXPECT_FALSE(EndsWith(shortName, L"a long file name.nebu"));
    } else {
        // POSIX has no short names: every spelling becomes the canonical path.
        std::filesystem::create_directory_symlink(dir.Child("sub"), dir.Child("link"));
        // Taken through the file system, so dot segments and the symbolic link both resolve to the
        // one real path.
        const std::wstring canonical = std::filesystem::canonical(given).wstring();
        for (const std::wstring& spelling :
             {given, dir.Path("sub/../sub/./a long file name.nebu"), dir.Path("link/a long file name.nebu")}) {
            EXPECT_EQ(ShortPathName(spelling), canonical);
            EXPECT_EQ(LongPathName(spelling), canonical);
        }
    }
}

TEST(PathNames, DeepPathsKeepTheirSpellingWhereNoShortNameFits) {
    TempDir dir;
    std::filesystem::path deep = dir.Root();
    // Six components of 100 characters plus separators add 606 to the root, beyond the 511 used as
    // the limit below.
    for (int i = 0; i < 6; ++i) deep /= std::string(100, static_cast<char>('a' + i));
    std::filesystem::create_directories(deep);
    // The temporary stream closes at the end of the statement, so the file exists before its names
    // are queried.
    std::ofstream(deep / "f.nebu").put('x');
    const std::wstring file = (deep / "f.nebu").make_preferred().wstring();

    EXPECT_EQ(LongPathName(ShortPathName(file)), std::filesystem::canonical(file).make_preferred().wstring());
    if (kOnWindows) {
        // Windows shortens every component, so the short name fits its buffer.
        EXPECT_LT(ShortPathName(file).size(), 511u);
    } else {
        // The canonical path would not fit the room a short name has.
        EXPECT_EQ(ShortPathName(file), file);
    }
}

TEST(PathNames, SameFolderComparesDriveAndDirectoryText) {
    struct Case {
        const wchar_t* a;
        const wchar_t* b;
        bool same;
    };
    // Nothing is normalised: a different case in drive or folder counts as another folder, and so
    // does "./" against no folder at all. File names are ignored, and a drive without a slash
    // still counts.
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
