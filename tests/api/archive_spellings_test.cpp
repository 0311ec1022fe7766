// One archive, many spellings of its path: whichever way a host spells it,
// a copy never lands on the archive it copies or on one a reader holds,
// readers under one key share one entry, and a commit reaches every reader.
#include <nebuapi/nebuapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/path_names.h"
#include "support/archive_image.h"
#include "support/archive_writing.h"
#include "support/reader_probes.h"
#include "support/temp_dir.h"

namespace {

using nebu::Point;
using nebu::test::MakePoints;
using nebu::test::SameBytes;
using nebuapi::CopyArchive;
using nebuapi::NEBUReader;

// Tested with plain `if`, so both branches are compiled on every platform and what they call must
// exist on each.
constexpr bool kOnWindows = NEBUAPI_TESTS_ON_WINDOWS;

using Folder = std::map<std::string, std::string>;

// Skips the folder "sub" that SetUp makes. Symbolic links are followed, so a link to a file is
// listed with the bytes of its target.
Folder FilesIn(const std::filesystem::path& folder) {
    Folder files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.is_regular_file()) files[entry.path().filename().string()] = nebu::test::FileBytes(entry.path());
    }
    return files;
}

std::vector<Point> AllPoints(NEBUReader& reader, unsigned count) {
    std::vector<Point> points(count);
    if (!reader.ReadFullBlock(0, points.data(), count, 0)) points.clear();
    return points;
}

// One way to write the path of the fixture's archive; the label names it in failure messages.
struct Spelling {
    std::string label;
    std::wstring path;
    // A hard link names the header file a commit replaces, not the archive.
    bool followsCommits = true;
};

// "scan.nebu" and its level files 0 to 2 spelled every way the system
// allows. Links are made for every file, so that they name a whole archive.
class ArchiveSpellings : public ::testing::Test {
protected:
    // The relative spelling resolves against the current folder, which belongs to the whole
    // process, so the old one is kept for TearDown. "sub" has to exist because POSIX systems look
    // up each folder on the way to "..".
    void SetUp() override {
        previousFolder = std::filesystem::current_path();
        std::filesystem::current_path(dir.Root());
        std::filesystem::create_directory(dir.Child("sub"));
    }
    // Runs before `dir` is destroyed, so the process has left the folder by then; Windows does not
    // delete a process's current folder.
    void TearDown() override { std::filesystem::current_path(previousFolder); }

    std::wstring Archive() const { return dir.Path("scan.nebu"); }

    // Links the files that exist at the time of the call: a single-file archive gets one link, and
    // a level written later gets none.
    void LinkEveryFile(const std::string& name, bool symbolic) const {
        for (const std::string suffix : {"", "0", "1", "2"}) {
            if (!std::filesystem::exists(dir.Child("scan.nebu" + suffix))) continue;
            if (symbolic) {
                std::filesystem::create_symlink(dir.Child("scan.nebu" + suffix), dir.Child(name + suffix));
            } else {
                std::filesystem::create_hard_link(dir.Child("scan.nebu" + suffix), dir.Child(name + suffix));
            }
        }
    }

    // Must run before Spellings() is called again, as creating a link under an existing name
    // throws. Names never linked do no harm, since removing a missing file only returns false, and
    // removing a link leaves the archive's own file alone.
    void RemoveLinks() const {
        for (const std::string name : {"hard.nebu", "soft.nebu"}) {
            for (const std::string suffix : {"", "0", "1", "2"}) std::filesystem::remove(dir.Child(name + suffix));
        }
    }

    // Call with the archive's files written; links are made for them.
    std::vector<Spelling> Spellings() const {
        // Besides building the list this creates the links on disk, so take any snapshot of the
        // folder after the call.
        const std::wstring archive = Archive();
        const std::wstring folder = dir.Root().wstring();
        const std::wstring separator = kOnWindows ? L"\\" : L"/";
        std::vector<Spelling> spellings = {
            {"relative", L"scan.nebu"},
            {"through ..", folder + separator + L"sub" + separator + L".." + separator + L"scan.nebu"},
            {"doubled separator", folder + separator + separator + L"scan.nebu"},
            {"hard link", dir.Path("hard.nebu"), false},
        };
        LinkEveryFile("hard.nebu", false);
        if (kOnWindows) {
            std::wstring forward = archive;
            std::replace(forward.begin(), forward.end(), L'\\', L'/');
            std::wstring upper = archive;
            std::transform(upper.begin(), upper.end(), upper.begin(), [](wchar_t c) { return std::towupper(c); });
            spellings.push_back({"forward slashes", forward});
            spellings.push_back({"upper case", upper});
            spellings.push_back({"long path prefix", L"\\\\?\\" + archive});
            spellings.push_back({"device prefix", L"\\\\.\\" + archive});
            spellings.push_back({"trailing dot", archive + L"."});
            // Only where the volume makes 8.3 names.
            const std::wstring shortName = nebu::ShortPathName(archive);
            if (shortName != archive) spellings.push_back({"8.3 name", shortName});
        } else {
            // Left to the other systems, as creating symbolic links on Windows normally takes a
            // privilege.
            spellings.push_back({"symbolic link", dir.Path("soft.nebu")});
            LinkEveryFile("soft.nebu", true);
        }
        return spellings;
    }

    nebu::test::TempDir dir;
    std::filesystem::path previousFolder;
    // One block over levels 0 to 2 (256 + 512 + 232 points).
    const std::vector<Point> points = MakePoints(1000);
    // Differ from `points`, so an archive overwritten by the other one is noticed when it is read.
    const std::vector<Point> otherPoints = MakePoints(1000, 9.0f);
};

// Tries every spelling as source and as destination, then with the reader holding one spelling
// while the copy aims at the other. Each attempt must be refused and leave the folder untouched.
TEST_F(ArchiveSpellings, NoCopyLandsOnTheArchiveItCopiesOrOnOneAReaderHolds) {
    for (const bool hyperLevel : {false, true}) {
        if (hyperLevel) {
            nebu::test::WriteHyperLevelArchive(Archive(), points, 3);
        } else {
            nebu::test::WriteArchive(Archive(), {points});
        }
        nebu::test::WriteHyperLevelArchive(dir.Path("other.nebu"), otherPoints, 3);
        // Spellings() is evaluated once for the whole loop, so the links are made once and stay
        // until RemoveLinks().
        for (const Spelling& spelling : Spellings()) {
            const std::string name = spelling.label + (hyperLevel ? ", hyper-level" : ", single file");
            const Folder before = FilesIn(dir.Root());
            EXPECT_FALSE(CopyArchive(1, Archive(), spelling.path)) << name << ": onto itself";
            EXPECT_FALSE(CopyArchive(1, spelling.path, Archive())) << name << ": onto itself";
            {
                // The reader knows the archive by the spelling and the copy by its plain path; the
                // block after this one swaps the two.
                NEBUReader holder(spelling.path, 2);
                EXPECT_FALSE(CopyArchive(1, dir.Path("other.nebu"), Archive())) << name << ": onto a held archive";
                EXPECT_TRUE(SameBytes(AllPoints(holder, 1000), points)) << name;
            }
            {
                NEBUReader holder(Archive(), 2);
                EXPECT_FALSE(CopyArchive(1, dir.Path("other.nebu"), spelling.path)) << name << ": onto a held archive";
                EXPECT_TRUE(SameBytes(AllPoints(holder, 1000), points)) << name;
            }
            // Checked after both readers have closed, and covers all four refused copies of this
            // spelling.
            EXPECT_TRUE(FilesIn(dir.Root()) == before) << name << ": the folder changed";
        }
        RemoveLinks();
    }
}

TEST_F(ArchiveSpellings, ReadersOfOneArchiveUnderOneKeyShareOneEntry) {
    for (const bool hyperLevel : {false, true}) {
        if (hyperLevel) {
            nebu::test::WriteHyperLevelArchive(Archive(), points, 3);
        } else {
            nebu::test::WriteArchive(Archive(), {points});
        }
        for (const Spelling& spelling : Spellings()) {
            const std::string name = spelling.label + (hyperLevel ? ", hyper-level" : ", single file");
            // On the heap so that it can be closed while `second` lives on.
            auto first = std::make_unique<NEBUReader>(Archive(), 1);
            NEBUReader second(spelling.path, 1);
            EXPECT_EQ(nebu::test::RegisteredArchives(), 1u) << name;
            // The first one closing leaves the entry to the second.
            first.reset();
            EXPECT_EQ(nebu::test::RegisteredArchives(), 1u) << name;
            EXPECT_TRUE(SameBytes(AllPoints(second, 1000), points)) << name;
            // The entry was opened by the plain path and is now held through the spelling alone. A
            // reader coming by the plain path must still find it, or the count would be 2.
            NEBUReader third(Archive(), 1);
            EXPECT_EQ(nebu::test::RegisteredArchives(), 1u) << name;
            EXPECT_TRUE(SameBytes(AllPoints(third, 1000), points)) << name;
        }
        // The readers of each round end with it, so an entry left over from any spelling shows
        // here.
        EXPECT_EQ(nebu::test::RegisteredArchives(), 0u);
        RemoveLinks();
    }
}

// Opens one reader per spelling on an archive with level 0 only, then adds level 1 and expects the
// open readers to see it without being reopened.
TEST_F(ArchiveSpellings, ACommitReachesReadersOfEverySpelling) {
    nebuapi::NEBUHyperLevelWriter writer(Archive());
    std::vector<Point> level0(points.begin(), points.begin() + 256);
    std::vector<Point> level1(points.begin() + 256, points.begin() + 768);
    ASSERT_TRUE(writer.NewLevel(0));
    ASSERT_TRUE(writer.AddBlobToCurrentLevel(0, level0));
    ASSERT_TRUE(writer.EndLevel());

    // Called only once level 0 has been written, because the links need existing files.
    std::vector<Spelling> spellings = Spellings();
    // Each reader is the first of its spelling, so each has an entry of its own.
    std::vector<std::unique_ptr<NEBUReader>> readers;
    for (std::size_t i = 0; i < spellings.size(); ++i) {
        readers.push_back(std::make_unique<NEBUReader>(spellings[i].path, static_cast<int>(i) + 1));
        ASSERT_EQ(readers.back()->GetPointCount(), 256u) << spellings[i].label;
    }

    ASSERT_TRUE(writer.NewLevel(1));
    ASSERT_TRUE(writer.AddBlobToCurrentLevel(0, level1));
    ASSERT_TRUE(writer.EndLevel());
    for (std::size_t i = 0; i < spellings.size(); ++i) {
        // The hard link still names the header file from before the commit, so nothing is expected
        // of its reader.
        if (!spellings[i].followsCommits) continue;
        // 256 points of level 0 and 512 of level 1.
        EXPECT_EQ(readers[i]->GetPointCount(), 768u) << spellings[i].label;
        EXPECT_TRUE(SameBytes(AllPoints(*readers[i], 768), std::vector<Point>(points.begin(), points.begin() + 768)))
            << spellings[i].label;
    }
    // Closes the readers that came in through the links before the links are removed.
    readers.clear();
    RemoveLinks();
}

}  // namespace
