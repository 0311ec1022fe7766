// Moving and copying whole archives: every file of an archive goes along,
// nothing lands on a name that is taken, a failure leaves everything as it
// was, and readers of the process follow a move.
#include <nebuapi/nebuapi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/archive_image.h"
#include "support/archive_writing.h"
#include "support/held_file.h"
#include "support/reader_probes.h"
#include "support/recording_platform.h"
#include "support/temp_dir.h"

namespace {

using nebu::Point;
using nebu::test::MakePoints;
using nebu::test::SameBytes;
using nebu::test::WriteArchive;
using nebu::test::WriteHyperLevelArchive;
using nebuapi::CopyArchive;
using nebuapi::MoveArchive;
using nebuapi::NEBUReader;

// Every file of a folder with its bytes.
using Folder = std::map<std::string, std::string>;

// Takes a snapshot of the folder, keyed by bare file name, so that snapshots of one folder taken
// at two moments compare with ==. Subfolders are not filtered out, so the tests here keep their
// folders flat.
Folder FilesIn(const std::filesystem::path& folder) {
    Folder files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        files[entry.path().filename().string()] = nebu::test::FileBytes(entry.path());
    }
    return files;
}

// The first `count` points of block 0 as a reader copies them.
std::vector<Point> FirstPoints(NEBUReader& reader, unsigned count) {
    // A failed read gives an empty vector, which is how callers tell it from points that were
    // read.
    std::vector<Point> points(count);
    if (!reader.ReadFullBlock(0, points.data(), count, 0)) points.clear();
    return points;
}

class ArchiveOperations : public ::testing::Test {
protected:
    std::wstring Path(const std::string& name) const { return dir.Path(name); }

    // A new one for every test, since gtest builds a fixture object per test. Loops that write
    // scan.nebu anew share it between their rounds and so empty it at the end of each.
    nebu::test::TempDir dir;
    // One block over levels 0 to 2 (256 + 512 + 232 points).
    const std::vector<Point> points = MakePoints(1000);
};

TEST_F(ArchiveOperations, TheExtensionIsNebu) { EXPECT_EQ(nebuapi::GetFileExtension(), L".nebu"); }

// Each case writes scan.nebu, takes a snapshot, moves the archive and looks for the same bytes
// under the new names, then reads the points back through a reader opened at the destination.
TEST_F(ArchiveOperations, MovesTakeEveryFileOfTheArchive) {
    const nebu::test::TempDir elsewhere;
    struct Case {
        std::string name;
        bool hyperLevel;
        std::wstring destination;
        // The folder of `destination`, kept apart so that the result can be listed and cleared.
        std::filesystem::path destinationFolder;
    };
    const Case cases[] = {
        {"single file, same folder", false, Path("moved.nebu"), dir.Root()},
        {"single file, other folder", false, elsewhere.Path("moved.nebu"), elsewhere.Root()},
        {"hyper-level, same folder", true, Path("moved.nebu"), dir.Root()},
        {"hyper-level, other folder", true, elsewhere.Path("moved.nebu"), elsewhere.Root()},
    };
    for (const Case& c : cases) {
        if (c.hyperLevel) {
            WriteHyperLevelArchive(Path("scan.nebu"), points, 3);
        } else {
            WriteArchive(Path("scan.nebu"), {points});
        }
        const Folder before = FilesIn(dir.Root());
        ASSERT_TRUE(MoveArchive(1, Path("scan.nebu"), c.destination)) << c.name;
        // The same files under the new name, nothing left under the old one.
        Folder after = FilesIn(c.destinationFolder);
        // Only the stem changes and the rest of the name goes along: "scan.nebu1" without its
        // first 4 characters is ".nebu1", so "moved.nebu1" is expected.
        for (const auto& file : before) {
            const std::string moved = "moved" + file.first.substr(std::string("scan").size());
            // A file that did not arrive is added here as an empty string and fails the comparison
            // with its old bytes; this is why `after` is not const.
            EXPECT_EQ(after[moved], file.second) << c.name << ": " << moved;
            EXPECT_FALSE(std::filesystem::exists(dir.Child(file.first))) << c.name << ": " << file.first;
        }
        // The archive file and level files 0 to 2, or the one file. Without this count the loop
        // above would pass on an empty snapshot.
        EXPECT_EQ(before.size(), c.hyperLevel ? 4u : 1u) << c.name;
        NEBUReader reader(c.destination, 1);
        // All 1000 points span the three levels, so the reader has to find each level file by the
        // new name.
        EXPECT_TRUE(SameBytes(FirstPoints(reader, 1000), points)) << c.name;
        // Makes room for the next case: the first and third cases share a destination, and a move
        // onto a taken name is refused.
        for (const auto& file : before) {
            std::filesystem::remove(c.destinationFolder / ("moved" + file.first.substr(4)));
        }
    }
}

// One reader stays open across the move and must read on; a second one, opened under the new name,
// must join it.
TEST_F(ArchiveOperations, ReadersFollowAMoveOfTheArchiveTheyHold) {
    for (const bool hyperLevel : {false, true}) {
        if (hyperLevel) {
            WriteHyperLevelArchive(Path("scan.nebu"), points, 3);
        } else {
            WriteArchive(Path("scan.nebu"), {points});
        }
        {
            NEBUReader reader(Path("scan.nebu"), 1);
            // 300 points are the 256 of level 0 and 44 of level 1. The points of level 2 are first
            // asked for after the move, when its file has its new name.
            ASSERT_TRUE(SameBytes(FirstPoints(reader, 300), std::vector<Point>(points.begin(), points.begin() + 300)));
            ASSERT_TRUE(MoveArchive(1, Path("scan.nebu"), Path("moved.nebu"))) << hyperLevel;
            EXPECT_TRUE(SameBytes(FirstPoints(reader, 1000), points)) << hyperLevel;
            NEBUReader again(Path("moved.nebu"), 1);
            // Both readers use key 1. An entry still registered under the old name would give the
            // second reader one of its own, and the count would be 2.
            EXPECT_EQ(nebu::test::RegisteredArchives(), 1u) << "one entry, under the new name";
            EXPECT_TRUE(SameBytes(FirstPoints(again, 1000), points)) << hyperLevel;
        }
        // Both readers ended with the block above, and the entry has to go with the last of them.
        EXPECT_EQ(nebu::test::RegisteredArchives(), 0u);
        // Moving back with no reader open shows that the first move left nothing at the old name
        // that would block it.
        ASSERT_TRUE(MoveArchive(1, Path("moved.nebu"), Path("scan.nebu")));
        // The listing is complete before the first file is removed, so the folder does not change
        // while it is being iterated.
        for (const auto& file : FilesIn(dir.Root())) std::filesystem::remove(dir.Child(file.first));
    }
}

// Obstacles met before any rename and failures in the middle of the renames must end alike: false
// is returned, the folder is as before and the open reader still works.
TEST_F(ArchiveOperations, AMoveThatCannotBeCompleteMovesNothing) {
    struct Case {
        std::string name;
        std::function<void()> obstacle;
        // How many renames succeed before one fails. The archive has four files: with 1, a level
        // file has already moved and must come back; with 3, all three level files have, and the
        // archive file's own rename fails.
        int renamesThatWork;  // -1: the system's own
    };
    const Case cases[] = {
        {"the archive's name is taken", [&] { dir.WriteFile("moved.nebu", "someone else's"); }, -1},
        {"a level file's name is taken", [&] { dir.WriteFile("moved.nebu1", "a stray level file"); }, -1},
        {"a level file cannot be moved", [] {}, 1},
        {"the archive file cannot be moved", [] {}, 3},
    };
    for (const Case& c : cases) {
        WriteHyperLevelArchive(Path("scan.nebu"), points, 3);
        NEBUReader reader(Path("scan.nebu"), 1);
        ASSERT_FALSE(FirstPoints(reader, 1000).empty());
        // Runs before the snapshot, so that a stranger's file belongs to the state that must
        // survive, bytes included.
        c.obstacle();
        const Folder before = FilesIn(dir.Root());
        {
            // Lives for the move alone; the checks and the clearing below run after it is gone.
            nebu::test::RecordingPlatform disk;
            disk.FailRenameAfter(c.renamesThatWork);
            EXPECT_FALSE(MoveArchive(1, Path("scan.nebu"), Path("moved.nebu"))) << c.name;
        }
        // Compares names and bytes together, so a file left under the new name, lost or
        // overwritten shows up here.
        EXPECT_EQ(FilesIn(dir.Root()), before) << c.name;
        // The reader holding it reads on.
        EXPECT_TRUE(SameBytes(FirstPoints(reader, 1000), points)) << c.name;
        for (const auto& file : FilesIn(dir.Root())) std::filesystem::remove(dir.Child(file.first));
    }
}

// A level file that cannot be had keeps every file of the archive where it
// is: moving the rest would leave neither name a readable archive.
TEST_F(ArchiveOperations, AMoveOfAnArchiveWithALevelFileItCannotHaveMovesNothing) {
    struct Case {
        std::string name;
        bool readerHolds;
        bool heldByAnotherProcess;  // else missing
    };
    std::vector<Case> cases = {
        {"a level file is missing", false, false},
        {"a level file is missing, a reader holds the archive", true, false},
    };
    // Windows can keep a file that another process has open from being renamed. Elsewhere an open
    // file can be renamed, so there would be no obstacle to test.
    if (NEBUAPI_TESTS_ON_WINDOWS) {
        cases.push_back({"another process holds a level file", false, true});
        cases.push_back({"another process holds a level file, a reader holds the archive", true, true});
    }
    for (const Case& c : cases) {
        WriteHyperLevelArchive(Path("scan.nebu"), points, 3);
        std::unique_ptr<NEBUReader> reader;
        if (c.readerHolds) {
            reader = std::make_unique<NEBUReader>(Path("scan.nebu"), 1);
            // 300 points reach into level 1, the level whose file is then removed or held.
            ASSERT_FALSE(FirstPoints(*reader, 300).empty()) << c.name;
        }
        // Starts as true, so that only a move that really returned false passes.
        bool moved = true;
        Folder before;
        if (c.heldByAnotherProcess) {
            // Read before it is held: a held file cannot be read.
            before = FilesIn(dir.Root());
            // Ends with this block, so the file is let go before the folder is read again for the
            // comparison.
            const nebu::test::HeldFile holder(dir.Child("scan.nebu1"));
            ASSERT_TRUE(holder.Held()) << c.name;
            moved = MoveArchive(1, Path("scan.nebu"), Path("moved.nebu"));
        }
        // The snapshot follows the removal here: the missing file is part of the state the refused
        // move must leave.
        if (!c.heldByAnotherProcess) {
            std::filesystem::remove(dir.Child("scan.nebu1"));
            before = FilesIn(dir.Root());
            moved = MoveArchive(1, Path("scan.nebu"), Path("moved.nebu"));
        }
        EXPECT_FALSE(moved) << c.name;
        // Compared inside EXPECT_TRUE, so a failure prints the case and not the bytes of every
        // file.
        EXPECT_TRUE(FilesIn(dir.Root()) == before) << c.name << ": files were moved";
        if (c.heldByAnotherProcess) {
            // Once let go, the archive is whole where it was.
            NEBUReader again(Path("scan.nebu"), 2);
            EXPECT_TRUE(SameBytes(FirstPoints(again, 1000), points)) << c.name;
        }
        // The reader is closed before the files it reads are removed.
        reader.reset();
        for (const auto& file : FilesIn(dir.Root())) std::filesystem::remove(dir.Child(file.first));
    }
}

// A read-only file at the destination is not to be replaced: the copy is
// refused and every file there stays as it was, read-only still.
TEST_F(ArchiveOperations, ACopyOntoAReadOnlyFileIsRefused) {
    // The archive file, a level file that both archives have, and copy.nebu3, which the
    // three-level source has no file for. The last shows that a file the copy would only delete
    // blocks it too.
    for (const std::string readOnly : {"copy.nebu", "copy.nebu1", "copy.nebu3"}) {
        // An earlier, deeper copy, one of whose files may not be written.
        WriteHyperLevelArchive(Path("copy.nebu"), MakePoints(3000, 77.0f), 4);
        WriteHyperLevelArchive(Path("scan.nebu"), points, 3);
        std::filesystem::permissions(dir.Child(readOnly), std::filesystem::perms::owner_write |
                                                             std::filesystem::perms::group_write |
                                                             std::filesystem::perms::others_write,
                                     std::filesystem::perm_options::remove);
        // Holds names and bytes but no permissions, which is why the write bit is looked at
        // separately below.
        const Folder before = FilesIn(dir.Root());
        EXPECT_FALSE(CopyArchive(1, Path("scan.nebu"), Path("copy.nebu"))) << readOnly;
        EXPECT_TRUE(FilesIn(dir.Root()) == before) << readOnly << ": files were replaced";
        const auto perms = std::filesystem::status(dir.Child(readOnly)).permissions();
        EXPECT_EQ(perms & std::filesystem::perms::owner_write, std::filesystem::perms::none) << readOnly;
        // Windows can refuse to delete a read-only file, so the write bit comes back before the
        // folder is cleared.
        std::filesystem::permissions(dir.Child(readOnly), std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add);
        for (const auto& file : FilesIn(dir.Root())) std::filesystem::remove(dir.Child(file.first));
    }
}

TEST_F(ArchiveOperations, CopiesReplaceEveryFileOfAnEarlierCopy) {
    // An earlier, deeper copy at the destination: all of its files go.
    WriteHyperLevelArchive(Path("copy.nebu"), MakePoints(3000, 77.0f), 4);
    // Other points and one level fewer than the copy in place, so both stale bytes and a stale
    // file can be noticed.
    WriteHyperLevelArchive(Path("scan.nebu"), points, 3);
    ASSERT_TRUE(CopyArchive(1, Path("scan.nebu"), Path("copy.nebu")));
    const Folder files = FilesIn(dir.Root());
    // The empty suffix stands for the archive file itself, the digits for its level files. A
    // missing name makes at() throw, which gtest reports as a failure.
    for (const std::string suffix : {"", "0", "1", "2"}) {
        EXPECT_EQ(files.at("copy.nebu" + suffix), files.at("scan.nebu" + suffix)) << suffix;
    }
    // Level 3 belonged to the earlier copy only; left behind, it would be a stray beside the new
    // one.
    EXPECT_EQ(files.count("copy.nebu3"), 0u);
    // Four files of the source, which a copy leaves in place, and four of the copy.
    EXPECT_EQ(files.size(), 8u);
    NEBUReader reader(Path("copy.nebu"), 1);
    EXPECT_TRUE(SameBytes(FirstPoints(reader, 1000), points));

    // A single-file archive is its one file.
    WriteArchive(Path("single.nebu"), {points});
    ASSERT_TRUE(CopyArchive(1, Path("single.nebu"), Path("single-copy.nebu")));
    EXPECT_EQ(nebu::test::FileBytes(dir.Child("single-copy.nebu")), nebu::test::FileBytes(dir.Child("single.nebu")));
}

TEST_F(ArchiveOperations, ADestinationTheSystemTrimsGetsLevelFilesOfTheNameItKeeps) {
    // Windows drops a trailing dot or space from a name; elsewhere the name
    // is kept as given, dot and all.
    WriteHyperLevelArchive(Path("scan.nebu"), points, 3);
    std::string copied;
    for (const std::string given : {"copy.nebu.", "moved.nebu "}) {
        SCOPED_TRACE(given);
        // For "copy.nebu." Windows keeps "copy.nebu", so level 0 must be "copy.nebu0" and not
        // "copy.nebu.0". Elsewhere the dot stays and "copy.nebu.0" is right.
        const std::string kept = NEBUAPI_TESTS_ON_WINDOWS ? given.substr(0, given.size() - 1) : given;
        // Empty in the first round only: that round copies, and the second moves the copy on, so
        // both operations meet a trimmed name.
        if (copied.empty()) {
            ASSERT_TRUE(CopyArchive(1, Path("scan.nebu"), Path(given)));
            copied = kept;
        } else {
            ASSERT_TRUE(MoveArchive(1, Path(copied), Path(given)));
        }
        const Folder files = FilesIn(dir.Root());
        for (const std::string level : {"0", "1", "2"}) EXPECT_EQ(files.count(kept + level), 1u) << level;
        NEBUReader reader(Path(kept), 1);
        EXPECT_TRUE(SameBytes(FirstPoints(reader, 1000), points));
    }
}

TEST_F(ArchiveOperations, CopiesThatWouldDestroySomethingAreRefused) {
    WriteHyperLevelArchive(Path("scan.nebu"), points, 3);
    WriteArchive(Path("held.nebu"), {MakePoints(300, 5.0f)});
    dir.WriteFile("text.nebu", "no archive");
    // One snapshot serves all the attempts below, since none of them may change the folder.
    const Folder before = FilesIn(dir.Root());
    {
        NEBUReader holder(Path("held.nebu"), 2);
        EXPECT_FALSE(CopyArchive(1, Path("scan.nebu"), Path("held.nebu"))) << "a reader holds the destination";
        EXPECT_FALSE(CopyArchive(1, Path("scan.nebu"), Path("scan.nebu"))) << "onto itself";
        EXPECT_FALSE(CopyArchive(1, Path("scan.nebu"), dir.Root().wstring() + L"/./scan.nebu")) << "onto itself";
        EXPECT_FALSE(CopyArchive(1, Path("text.nebu"), Path("copy.nebu"))) << "no archive";
        EXPECT_FALSE(CopyArchive(1, Path("missing.nebu"), Path("copy.nebu"))) << "no archive";
        // A copy that fails part-way leaves no half copy.
        nebu::test::RecordingPlatform disk;
        // Two of the four files get copied before the failure, and both must be gone again
        // afterwards.
        disk.FailCopyAfter(2);
        EXPECT_FALSE(CopyArchive(1, Path("scan.nebu"), Path("copy.nebu")));
    }
    EXPECT_EQ(FilesIn(dir.Root()), before);
}

// Uses other.nebu, which no reader holds, so the refusals come from the running callback and not
// from a held archive.
TEST_F(ArchiveOperations, OperationsInsideACallbackAreRefused) {
    WriteArchive(Path("scan.nebu"), {points});
    WriteArchive(Path("other.nebu"), {points});
    NEBUReader reader(Path("scan.nebu"), 1);
    // Both flags start as true, so a callback that never ran, or ran only after RequestPoints
    // returned, fails the test as well.
    bool moved = true;
    bool copied = true;
    ASSERT_TRUE(reader.RequestPoints({nebuapi::BlockRequest{0, 10, 0}}, [](int, std::int64_t, std::int64_t, Point*) {},
                                     {}, [&](unsigned) {
                                         moved = MoveArchive(1, Path("other.nebu"), Path("moved.nebu"));
                                         copied = CopyArchive(1, Path("other.nebu"), Path("copy.nebu"));
                                     }));
    EXPECT_FALSE(moved);
    EXPECT_FALSE(copied);
    EXPECT_TRUE(std::filesystem::exists(dir.Child("other.nebu")));
    EXPECT_FALSE(std::filesystem::exists(dir.Child("copy.nebu")));
}

}  // namespace
