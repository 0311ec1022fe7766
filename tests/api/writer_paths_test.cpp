// Writers put the archive where the host's path pointed when the writer was
// made: a relative path stays bound to the folder it was relative to, a name
// the system trims is trimmed for every file of the archive alike, and an
// archive marked read-only is not replaced.
#include <nebuapi/nebuapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "format/archive_layout.h"
#include "support/archive_image.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nebu::Point;
using nebu::test::MakePoints;
using nebu::test::SameBytes;
using nebuapi::OpenFileError;
using Reason = nebuapi::OpenFileError::Reason;

// Takes its own copy and orders it by raw bytes. The order means nothing numerically; it only
// gives equal sets of points one common sequence, so that SameBytes can compare them although a
// writer may have stored them in another order. Both sides of a comparison must go through it.
std::vector<Point> Sorted(std::vector<Point> points) {
    std::sort(points.begin(), points.end(),
              [](const Point& a, const Point& b) { return std::memcmp(&a, &b, sizeof(Point)) < 0; });
    return points;
}

// Opens a new reader, so the points come from the files and not from a writer's memory, and joins
// the blocks in the order GetBlockInfo lists them. The reader is gone on return. The check inside
// is an EXPECT because a fatal ASSERT can't be used in a function that returns a value.
std::vector<Point> ReadBack(const std::wstring& path) {
    nebuapi::NEBUReader reader(path, 7);
    std::vector<Point> all;
    for (const nebuapi::BlockInfo& block : reader.GetBlockInfo()) {
        std::vector<Point> points(block.pointCount);
        EXPECT_TRUE(reader.ReadFullBlock(block.blockIndex, points.data(), block.pointCount, 0));
        all.insert(all.end(), points.begin(), points.end());
    }
    return all;
}

// Lists one folder without descending. A set makes the comparison independent of the order in
// which the system lists entries.
std::set<std::string> NamesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// Every writer behind one face: `write` hands over one block of points (for
// the level writers, every level of it), once per writer.
struct AnyWriter {
    std::function<bool(const std::vector<Point>&)> write;
    std::function<bool()> close;
    std::function<std::wstring()> lastError;
    // Type-erased owner of the writer. The closures hold references too, so the writer is
    // destroyed only when the whole struct is replaced, as `writer = AnyWriter()` does.
    std::shared_ptr<void> writer;
};

// Cuts the points into consecutive runs, one blob at block 0 per level, each filled to its
// capacity except perhaps the last. With capacities of 256, 512 and 1024, 1000 points become blobs
// of 256, 512 and 232. No points means no levels and a result of true.
bool WriteLevels(const nebuapi::NEBULevelWriter& writer, const std::vector<Point>& points) {
    bool done = true;
    std::size_t first = 0;
    for (std::uint32_t level = 0; first < points.size(); ++level) {
        const std::size_t count = std::min<std::size_t>(nebu::LevelCapacity(level), points.size() - first);
        std::vector<Point> blob(points.begin() + static_cast<std::ptrdiff_t>(first),
                                points.begin() + static_cast<std::ptrdiff_t>(first + count));
        // `done` stands last so that a failed level doesn't keep the later ones from being tried,
        // while the failure still reaches the result. Within a level the first failing call skips
        // the rest.
        done = writer.NewLevel(static_cast<int>(level)) && writer.AddBlobToCurrentLevel(0, blob) &&
               writer.EndLevel() && done;
        first += count;
    }
    return done;
}

// Each closure captures the shared pointer by value, so it stays valid however the struct is
// copied or moved.
template <class Writer>
AnyWriter Face(std::shared_ptr<Writer> writer, std::function<bool(const std::vector<Point>&)> write) {
    AnyWriter any;
    any.write = std::move(write);
    any.close = [writer] { return writer->Close(); };
    any.lastError = [writer] { return writer->LastError(); };
    any.writer = writer;
    return any;
}

// Exceptions from the constructors pass straight through to the caller; the read-only test depends
// on that.
AnyWriter MakeWriter(const std::string& kind, const std::wstring& path) {
    if (kind == "block") {
        auto writer = std::make_shared<nebuapi::NEBUBlockWriter>(path);
        return Face(writer, [writer](const std::vector<Point>& points) { return writer->AddSpatialBlock(points); });
    }
    if (kind == "cloud") {
        // The second argument is the buffer's share of physical memory. A tenth holds far more
        // than the few thousand points written here.
        auto writer = std::make_shared<nebuapi::NEBUCloudWriter>(path, 0.1, true);
        return Face(writer, [writer](const std::vector<Point>& points) { return writer->AddToPointCloud(points); });
    }
    if (kind == "legacy") {
        auto writer = std::make_shared<nebuapi::NEBULegacyWriter>(path);
        return Face(writer,
                    [writer](const std::vector<Point>& points) { return writer->AddSpatialBlock(points, false); });
    }
    if (kind == "scan") {
        auto writer = std::make_shared<nebuapi::NEBUScanStreamWriter>(
            path, [](int, const std::vector<std::int64_t>&) {});
        return Face(writer, [writer](const std::vector<Point>& points) { return writer->AddToPointCloud(points); });
    }
    if (kind == "level") {
        auto writer = std::make_shared<nebuapi::NEBULevelWriter>(path);
        return Face(writer, [writer](const std::vector<Point>& points) { return WriteLevels(*writer, points); });
    }
    // Any kind not matched above ends here, so a kind added to kKinds needs its own branch.
    auto writer = std::make_shared<nebuapi::NEBUHyperLevelWriter>(path);
    return Face(writer, [writer](const std::vector<Point>& points) { return WriteLevels(*writer, points); });
}

// The order matters: the relative path test works out which archives already exist from the
// position in this list.
const char* const kKinds[] = {"block", "cloud", "legacy", "scan", "level", "hyper"};

// The names a writer of `kind` leaves for an archive named `name` of
// `points` points: the archive, and a hyper-level archive's level files.
std::set<std::string> ArchiveNames(const std::string& kind, const std::string& name, std::size_t points) {
    std::set<std::string> names{name};
    if (kind != "hyper") return names;
    // Levels count from 0, hence the one added: a last level of 2 gives the suffixes 0, 1 and 2.
    // The split must agree with the levels WriteLevels produces.
    const std::uint32_t levels = nebu::SplitBlock(static_cast<std::uint32_t>(points)).lastLevel + 1;
    for (std::uint32_t level = 0; level < levels; ++level) names.insert(name + std::to_string(level));
    return names;
}

// The current folder is put back however the test ends.
class CurrentFolder {
public:
    CurrentFolder() : original(fs::current_path()) {}
    CurrentFolder(const CurrentFolder&) = delete;
    CurrentFolder& operator=(const CurrentFolder&) = delete;
    ~CurrentFolder() { fs::current_path(original); }

private:
    fs::path original;
};

TEST(WriterPaths, ARelativePathStaysWhereItPointedWhenTheWriterWasMade) {
    nebu::test::TempDir dir;
    fs::create_directory(dir.Child("meant"));
    fs::create_directory(dir.Child("elsewhere"));
    const std::vector<Point> points = MakePoints(1500);
    // Declared after `dir`, so it is destroyed first and the process has left the temporary folder
    // before that folder goes.
    CurrentFolder restore;
    for (const std::string kind : kKinds) {
        const std::string name = "rel-" + kind + ".nebu";
        // The previous round ended in the other folder, so each writer needs the current folder
        // set again before it is made.
        fs::current_path(dir.Child("meant"));
        AnyWriter writer = MakeWriter(kind, std::wstring(name.begin(), name.end()));
        // As a file dialog of the host does.
        fs::current_path(dir.Child("elsewhere"));
        ASSERT_TRUE(writer.write(points)) << kind;
        EXPECT_TRUE(writer.close()) << kind << ": " << fs::path(writer.lastError()).string();
        writer = AnyWriter();

        // The message is evaluated only when the expectation fails, so the set it dereferences
        // then has an entry.
        EXPECT_TRUE(NamesIn(dir.Child("elsewhere")).empty()) << kind << " left " << *NamesIn(dir.Child("elsewhere")).begin();
        std::set<std::string> expected;
        // Archives of earlier rounds stay in the folder, so the expected names add up: in the
        // "legacy" round they are those of block, cloud and legacy.
        for (const std::string done : kKinds) {
            const std::set<std::string> names = ArchiveNames(done, "rel-" + done + ".nebu", points.size());
            expected.insert(names.begin(), names.end());
            if (done == kind) break;
        }
        EXPECT_EQ(NamesIn(dir.Child("meant")), expected) << kind;
        EXPECT_TRUE(SameBytes(Sorted(ReadBack(dir.Path("meant/" + name))), Sorted(points))) << kind;
    }
}

TEST(WriterPaths, ANameEndingInDotsOrSpacesNamesEveryFileOfTheArchiveAlike) {
    // Windows drops the trailing dots and spaces of a name; other systems
    // keep them. Either way the archive reads back through the name given.
    const std::pair<std::string, std::string> names[] = {
        {"dot.nebu.", "dot.nebu"},
        {"space.nebu ", "space.nebu"},
        {"both.nebu . .", "both.nebu"},
    };
    const std::vector<Point> points = MakePoints(1000);
    // The hyper-level writer is the telling case. It appends a digit to the name, and "dot.nebu.0"
    // no longer ends in a dot, so Windows would keep that dot while trimming the header's name to
    // "dot.nebu". The block writer covers the single-file case.
    for (const std::string kind : {"hyper", "block"}) {
        for (const auto& [given, trimmed] : names) {
            // A new folder for each case, so that the listing holds this archive's files alone.
            nebu::test::TempDir dir;
            const std::string what = kind + " '" + given + "'";
            AnyWriter writer = MakeWriter(kind, dir.Path(given));
            ASSERT_TRUE(writer.write(points)) << what;
            ASSERT_TRUE(writer.close()) << what;
            writer = AnyWriter();
            EXPECT_EQ(NamesIn(dir.Root()), ArchiveNames(kind, NEBUAPI_TESTS_ON_WINDOWS ? trimmed : given, points.size()))
                << what;
            EXPECT_TRUE(SameBytes(Sorted(ReadBack(dir.Path(given))), Sorted(points))) << what;
        }
    }
}

// Marks a file read-only, and writable again at the end, so that its folder
// can be removed on every system.
class ReadOnlyMark {
public:
    explicit ReadOnlyMark(fs::path file) : file(std::move(file)) {
        // `this->file` is the member; the parameter of the same name has already been moved from.
        fs::permissions(this->file, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
    }
    // A copy's destructor would make the file writable while the original mark is still relied on.
    ReadOnlyMark(const ReadOnlyMark&) = delete;
    ReadOnlyMark& operator=(const ReadOnlyMark&) = delete;
    ~ReadOnlyMark() {
        // The overload with an error code is used because a destructor must not throw.
        std::error_code ignored;
        fs::permissions(file, fs::perms::owner_write, fs::perm_options::add, ignored);
    }

    // Asks the file system afresh, so it also shows whether a writer lifted the mark.
    bool Marked() const { return (fs::status(file).permissions() & fs::perms::owner_write) == fs::perms::none; }

private:
    fs::path file;
};

class ReadOnlyArchives : public ::testing::Test {
protected:
    // Runs before each test on a fixture of its own. A failed ASSERT here keeps the test body from
    // running.
    void SetUp() override {
        nebuapi::NEBULegacyWriter writer(Archive());
        ASSERT_TRUE(writer.AddSpatialBlock(oldPoints, false));
        ASSERT_TRUE(writer.Close());
        oldBytes = nebu::test::FileBytes(dir.Child("ro.nebu"));
    }

    std::wstring Archive() const { return dir.Path("ro.nebu"); }

    // Call it once the writer is gone: a temporary file still in the folder would fail the last
    // check.
    void ExpectOldArchiveAlone(const ReadOnlyMark& mark, const std::string& what) {
        EXPECT_EQ(nebu::test::FileBytes(dir.Child("ro.nebu")), oldBytes) << what;
        EXPECT_TRUE(mark.Marked()) << what;
        EXPECT_EQ(NamesIn(dir.Root()), std::set<std::string>{"ro.nebu"}) << what;
    }

    nebu::test::TempDir dir;
    const std::vector<Point> oldPoints = MakePoints(700, -5000.0f);
    std::string oldBytes;
};

TEST_F(ReadOnlyArchives, WritersRefuseToBeMadeForOne) {
    ReadOnlyMark mark(dir.Child("ro.nebu"));
    for (const std::string kind : kKinds) {
        try {
            MakeWriter(kind, Archive());
            // Reached only if the constructor did not throw.
            ADD_FAILURE() << kind << " writer made for a read-only archive";
        } catch (const OpenFileError& error) {
            EXPECT_STREQ(error.what(), "Cannot open file") << kind;
            EXPECT_EQ(error.GetReason(), Reason::ReadOnly) << kind;
            EXPECT_EQ(error.Path(), Archive()) << kind;
        }
        ExpectOldArchiveAlone(mark, kind);
    }
    // Compared unsorted: the old archive must return its points in the order they were added.
    EXPECT_TRUE(SameBytes(ReadBack(Archive()), oldPoints));
}

TEST_F(ReadOnlyArchives, CloseFailsForOneMarkedSinceTheWriterWasMade) {
    // "hyper" is left out because it commits at each EndLevel rather than at Close; the next test
    // covers it.
    for (const std::string kind : {"block", "cloud", "legacy", "scan", "level"}) {
        AnyWriter writer = MakeWriter(kind, Archive());
        ASSERT_TRUE(writer.write(MakePoints(2000))) << kind;
        // Marked after the writer is made, since the constructor would refuse otherwise. The mark
        // ends with the round, which lets the next writer be made.
        ReadOnlyMark mark(dir.Child("ro.nebu"));
        EXPECT_FALSE(writer.close()) << kind;
        EXPECT_NE(writer.lastError().find(L"read-only"), std::wstring::npos) << kind;
        // Destroyed by hand: declared before the mark, the writer would otherwise outlive the
        // check below.
        writer = AnyWriter();
        ExpectOldArchiveAlone(mark, kind);
    }
}

TEST_F(ReadOnlyArchives, AHyperLevelArchiveMarkedWhileItGrowsKeepsItsLastCommit) {
    const std::vector<Point> points = MakePoints(1000);
    nebuapi::NEBUHyperLevelWriter writer(Archive());
    std::vector<Point> level0(points.begin(), points.begin() + 256);
    ASSERT_TRUE(writer.NewLevel(0));
    ASSERT_TRUE(writer.AddBlobToCurrentLevel(0, level0));
    // This commit replaces the 700 old points, so it must come before the mark.
    ASSERT_TRUE(writer.EndLevel());

    ReadOnlyMark mark(dir.Child("ro.nebu"));
    std::vector<Point> level1(points.begin() + 256, points.begin() + 768);
    ASSERT_TRUE(writer.NewLevel(1));
    ASSERT_TRUE(writer.AddBlobToCurrentLevel(0, level1));
    // Starting and filling the level still succeed; the refusal comes here, where the level would
    // be committed, and Close then fails as well.
    EXPECT_FALSE(writer.EndLevel());
    EXPECT_NE(writer.LastError().find(L"read-only"), std::wstring::npos);
    EXPECT_FALSE(writer.Close());
    EXPECT_TRUE(mark.Marked());
    // Only the 256 points of level 0 are readable; the 512 of level 1 never became part of the
    // archive.
    EXPECT_TRUE(SameBytes(ReadBack(Archive()), std::vector<Point>(points.begin(), points.begin() + 256)));
}

}  // namespace
