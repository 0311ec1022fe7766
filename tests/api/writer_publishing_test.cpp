// Writers never lose an archive: nothing is at the path until Close has put
// the complete archive there, whatever fails on the way; failures are
// reported by the call they happen in and fail the writer; one writer at a
// time writes a path; and the reasons of refusals reach the host.
#include <nebuapi/nebuapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/platform.h"
#include "support/archive_image.h"
#include "support/collapsing_folder.h"
#include "support/recording_platform.h"
#include "support/reader_probes.h"
#include "support/temp_dir.h"

namespace {

using nebu::Point;
using nebu::test::MakePoints;
using nebu::test::SameBytes;
using nebuapi::OpenFileError;
using Reason = nebuapi::OpenFileError::Reason;
using ErrorKind = nebu::Platform::ErrorKind;

std::vector<Point> Sorted(std::vector<Point> points) {
    std::sort(points.begin(), points.end(),
              [](const Point& a, const Point& b) { return std::memcmp(&a, &b, sizeof(Point)) < 0; });
    return points;
}

// Every point of the archive at `path`, in no particular order.
std::vector<Point> ReadBack(const std::wstring& path, int key) {
    nebuapi::NEBUReader reader(path, key);
    std::vector<Point> all;
    for (const nebuapi::BlockInfo& block : reader.GetBlockInfo()) {
        std::vector<Point> points(block.pointCount);
        EXPECT_TRUE(reader.ReadFullBlock(block.blockIndex, points.data(), block.pointCount, 0));
        all.insert(all.end(), points.begin(), points.end());
    }
    return all;
}

// The three writers behind one face, so that every case runs for each.
struct AnyWriter {
    std::function<bool(const std::vector<Point>&)> add;
    std::function<bool()> close;
    std::function<void()> discard;
    std::function<std::wstring()> lastError;
    std::shared_ptr<void> writer;
};

// A cloud writer whose buffer holds about 1000 points, so that adding more
// writes blocks out during the call.
double SmallBudget() { return 1000.0 * sizeof(Point) / static_cast<double>(nebu::SystemPlatform().TotalPhysicalMemory()); }

AnyWriter MakeWriter(const std::string& kind, const std::wstring& path) {
    AnyWriter any;
    if (kind == "block") {
        auto writer = std::make_shared<nebuapi::NEBUBlockWriter>(path);
        any.add = [writer](const std::vector<Point>& points) { return writer->AddSpatialBlock(points); };
        any.close = [writer] { return writer->Close(); };
        any.discard = [writer] { writer->Discard(); };
        any.lastError = [writer] { return writer->LastError(); };
        any.writer = writer;
    } else if (kind == "cloud") {
        auto writer = std::make_shared<nebuapi::NEBUCloudWriter>(path, SmallBudget(), true);
        any.add = [writer](const std::vector<Point>& points) { return writer->AddToPointCloud(points); };
        any.close = [writer] { return writer->Close(); };
        any.discard = [writer] { writer->Discard(); };
        any.lastError = [writer] { return writer->LastError(); };
        any.writer = writer;
    } else {
        auto writer = std::make_shared<nebuapi::NEBULegacyWriter>(path);
        any.add = [writer](const std::vector<Point>& points) { return writer->AddSpatialBlock(points, false); };
        any.close = [writer] { return writer->Close(); };
        any.discard = [writer] { writer->Discard(); };
        any.lastError = [writer] { return writer->LastError(); };
        any.writer = writer;
    }
    return any;
}

const char* const kKinds[] = {"block", "cloud", "legacy"};

class SafeWriting : public ::testing::Test {
protected:
    void SetUp() override {
        nebuapi::NEBULegacyWriter writer(Archive());
        ASSERT_TRUE(writer.AddSpatialBlock(oldPoints, false));
        ASSERT_TRUE(writer.Close());
        oldBytes = nebu::test::FileBytes(dir.Child("scan.nebu"));
    }

    std::wstring Archive() const { return dir.Path("scan.nebu"); }

    // The old archive is at the path, byte for byte, and the writers left no
    // file of theirs behind.
    void ExpectOldArchiveAlone(const std::string& what) {
        EXPECT_EQ(nebu::test::FileBytes(dir.Child("scan.nebu")), oldBytes) << what;
        std::vector<std::string> others;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Root())) {
            if (entry.path().filename() != "scan.nebu") others.push_back(entry.path().filename().string());
        }
        EXPECT_TRUE(others.empty()) << what << ": left " << others.front();
    }

    // Blocks of 2000 points, each with points of its own.
    static std::vector<Point> NewBlock(int index) { return MakePoints(2000, 10000.0f * static_cast<float>(index + 1)); }

    nebu::test::TempDir dir;
    const std::vector<Point> oldPoints = MakePoints(700, -5000.0f);
    std::string oldBytes;
};

TEST_F(SafeWriting, NothingIsAtThePathBeforeCloseAndEverythingAfter) {
    for (const std::string kind : kKinds) {
        AnyWriter writer = MakeWriter(kind, Archive());
        // A reader of the old archive, opened before the new one replaces it.
        auto old = std::make_unique<nebuapi::NEBUReader>(Archive(), 1);
        std::vector<Point> written;
        for (int b = 0; b < 3; ++b) {
            const std::vector<Point> block = NewBlock(b);
            ASSERT_TRUE(writer.add(block)) << kind;
            written.insert(written.end(), block.begin(), block.end());
            EXPECT_EQ(nebu::test::FileBytes(dir.Child("scan.nebu")), oldBytes) << kind;
        }
        ASSERT_TRUE(writer.close()) << kind;

        EXPECT_TRUE(SameBytes(Sorted(ReadBack(Archive(), 2)), Sorted(written))) << kind;
        std::vector<Point> stillOld(oldPoints.size());
        EXPECT_TRUE(old->ReadFullBlock(0, stillOld.data(), static_cast<unsigned>(stillOld.size()), 0)) << kind;
        EXPECT_TRUE(SameBytes(stillOld, oldPoints)) << kind;

        // Closed: nothing more is taken.
        EXPECT_FALSE(writer.add(NewBlock(9))) << kind;
        EXPECT_FALSE(writer.close()) << kind;
        EXPECT_EQ(writer.lastError(), L"the writer is closed") << kind;
        writer = AnyWriter();
        EXPECT_TRUE(SameBytes(Sorted(ReadBack(Archive(), 3)), Sorted(written))) << kind;
        // The old archive goes with its last reader.
        old.reset();
        for (const auto& entry : std::filesystem::directory_iterator(dir.Root())) {
            EXPECT_EQ(entry.path().filename(), "scan.nebu") << kind;
        }

        // Back to the old archive for the next writer.
        std::filesystem::remove(dir.Child("scan.nebu"));
        std::ofstream(dir.Child("scan.nebu"), std::ios::binary) << oldBytes;
    }
}

TEST_F(SafeWriting, AFullDiskFailsTheWriterAndKeepsTheOldArchive) {
    struct Fault {
        std::string name;
        // Bytes that may still be written before the disk is full.
        std::uint64_t room;
        // The disk fills during the adding calls, or only at Close.
        bool whileAdding;
        // The levels go to level files and are copied at Close, as where
        // ranges cannot be taken out of files.
        bool copying;
        // Taking the gaps between the levels out fails for want of space.
        bool noRoomForCollapse;
    };
    const std::uint64_t unlimited = ~std::uint64_t{0};
    const Fault faults[] = {
        {"full from the start", 0, true, false, false},
        {"full in the middle of a block", 2000 * sizeof(Point) + 1234, true, false, false},
        {"full in the middle of a block of a level file", 2000 * sizeof(Point) + 1234, true, true, false},
        {"full when the archive is assembled", 0, false, false, false},
        {"full in the middle of the copy", 64 * 1024 + 5000, false, true, false},
        {"no room to take the gaps out", unlimited, false, false, true},
    };
    const bool slots = nebu::test::FolderCollapsesRanges(dir.Root());
    for (const std::string kind : kKinds) {
        for (const Fault& fault : faults) {
            // The cloud writer's levels go to level files wherever the archive is.
            if (fault.noRoomForCollapse && (!slots || kind == "cloud")) continue;
            const std::string what = kind + ", " + fault.name;
            std::optional<nebu::test::RecordingPlatform> levelFiles;
            if (fault.copying) levelFiles.emplace().SetCollapsesUnsupported();
            AnyWriter writer = MakeWriter(kind, Archive());
            bool refused = false;
            {
                nebu::test::RecordingPlatform disk;
                disk.SetCollapsesFail(fault.noRoomForCollapse);
                if (fault.whileAdding) disk.FailWritesAfter(fault.room);
                for (int b = 0; b < 4; ++b) refused = !writer.add(NewBlock(b)) || refused;
                if (!fault.whileAdding) disk.FailWritesAfter(fault.room);
                // Writes into the temporary file go on behind the caller: their
                // failure is told by a later call, or by Close.
                if (fault.whileAdding && kind != "cloud" && (fault.copying || !slots)) {
                    EXPECT_TRUE(refused) << what;
                    EXPECT_NE(writer.lastError().find(L"cannot write"), std::wstring::npos) << what;
                }
                EXPECT_FALSE(writer.close()) << what;
            }
            // The space that came back changes nothing: the writer stays failed.
            EXPECT_FALSE(writer.add(NewBlock(7))) << what;
            EXPECT_FALSE(writer.lastError().empty()) << what;
            writer = AnyWriter();
            ExpectOldArchiveAlone(what);
        }
    }
}

// A flush runs beside the calls after the one that started it: when it
// fails, a later call or Close reports it and the writer stays failed; given
// up while a flush runs, the writer waits for it. The old archive stays.
TEST_F(SafeWriting, ACloudWriterFlushingBesideLaterCallsFailsOrIsGivenUpCleanly) {
    const std::wstring noSpace = nebu::SystemPlatform().DescribeError(nebu::SystemPlatform().ErrorCodeOf(ErrorKind::NoSpace));
    for (const bool discard : {false, true}) {
        const std::string what = discard ? "discarded" : "failed";
        {
            nebu::test::RecordingPlatform disk;
            disk.SlowWritesBy(std::chrono::microseconds(200));
            if (!discard) disk.FailWritesAfter(40000);
            AnyWriter writer = MakeWriter("cloud", Archive());
            bool refused = false;
            for (int b = 0; b < 30; ++b) {
                const bool added = writer.add(NewBlock(b));
                if (refused) {
                    EXPECT_FALSE(added) << what << ", block " << b;
                }
                refused = refused || !added;
            }
            if (discard) {
                EXPECT_FALSE(refused) << what;
                writer.discard();
            } else {
                EXPECT_FALSE(writer.close()) << what;
                EXPECT_NE(writer.lastError().find(noSpace), std::wstring::npos) << what;
            }
            EXPECT_FALSE(writer.add(NewBlock(40))) << what;
            writer = AnyWriter();
        }
        ExpectOldArchiveAlone(what);
    }
}

// Where levels go to level files, the call that writes the buffer out finds
// its write refused at once; where they go into the temporary file, the
// write is made behind the calls, and a later call or Close tells of it.
TEST_F(SafeWriting, ACloudWriterReportsABlockItCouldNotFlush) {
    const std::wstring noSpace =
        nebu::SystemPlatform().DescribeError(nebu::SystemPlatform().ErrorCodeOf(ErrorKind::NoSpace));
    for (const bool levelFiles : {true, false}) {
        const std::string what = levelFiles ? "level files" : "where the file system places them";
        {
            std::optional<nebu::test::RecordingPlatform> noCollapse;
            if (levelFiles) noCollapse.emplace().SetCollapsesUnsupported();
            AnyWriter writer = MakeWriter("cloud", Archive());
            ASSERT_TRUE(writer.add(NewBlock(0))) << what;
            nebu::test::RecordingPlatform disk;
            disk.SetWritesFail(true);
            // The buffer is over its budget: this call writes it out.
            const bool flushingCallAdded = writer.add(NewBlock(1));
            EXPECT_TRUE(!levelFiles || !flushingCallAdded) << what << ": the flushing call knows at once";
            bool refused = !flushingCallAdded;
            for (int b = 2; b < 8; ++b) {
                const bool added = writer.add(NewBlock(b));
                EXPECT_TRUE(!refused || !added) << what << ", block " << b;
                refused = refused || !added;
            }
            EXPECT_FALSE(writer.close()) << what;
            const std::wstring error = writer.lastError();
            const std::wstring file = levelFiles ? L"scan.nebu.writing.0.level" : L"scan.nebu.writing";
            EXPECT_NE(error.find(file), std::wstring::npos) << what << ": " << std::string(error.begin(), error.end());
            EXPECT_NE(error.find(noSpace), std::wstring::npos) << what;
            disk.SetWritesFail(false);
            EXPECT_FALSE(writer.add(NewBlock(9))) << what;
            writer = AnyWriter();
        }
        ExpectOldArchiveAlone(what);
    }
}

TEST_F(SafeWriting, AFailedFlushOrReplacementKeepsTheOldArchive) {
    const std::pair<std::string, std::function<void(nebu::test::RecordingPlatform&)>> faults[] = {
        {"flush", [](nebu::test::RecordingPlatform& disk) { disk.SetFlushesFail(true); }},
        {"replacement", [](nebu::test::RecordingPlatform& disk) { disk.SetReplacesFail(true); }},
    };
    for (const auto& fault : faults) {
        AnyWriter writer = MakeWriter("legacy", Archive());
        ASSERT_TRUE(writer.add(NewBlock(0)));
        {
            nebu::test::RecordingPlatform disk;
            fault.second(disk);
            EXPECT_FALSE(writer.close()) << fault.first;
        }
        EXPECT_FALSE(writer.lastError().empty()) << fault.first;
        writer = AnyWriter();
        ExpectOldArchiveAlone(fault.first);
    }
}

TEST_F(SafeWriting, OneWriterAtATimeWritesAPath) {
    for (const std::string first : kKinds) {
        AnyWriter writer = MakeWriter(first, Archive());
        ASSERT_TRUE(writer.add(NewBlock(0)));
        for (const std::string second : kKinds) {
            try {
                MakeWriter(second, Archive());
                ADD_FAILURE() << second << " writer opened a path the " << first << " writer holds";
            } catch (const OpenFileError& error) {
                EXPECT_STREQ(error.what(), "Cannot open file");
                EXPECT_EQ(error.GetReason(), Reason::Locked) << first << " " << second;
                EXPECT_EQ(error.Path(), Archive());
            }
        }
        ASSERT_TRUE(writer.close()) << first;
        EXPECT_TRUE(SameBytes(Sorted(ReadBack(Archive(), 1)), Sorted(NewBlock(0)))) << first;
        // Once it is closed the path is free again.
        EXPECT_NO_THROW(MakeWriter(first, Archive()));
    }
}

TEST_F(SafeWriting, ConstructorsSayWhyTheyCannotOpen) {
    struct Case {
        std::string name;
        std::wstring path;
        ErrorKind injected;  // None: the real system's refusal
        Reason reason;
    };
    const Case cases[] = {
        {"missing folder", dir.Path("missing/scan.nebu"), ErrorKind::None, Reason::NotFound},
        {"folder not writable", Archive(), ErrorKind::AccessDenied, Reason::PermissionDenied},
        {"disk full", Archive(), ErrorKind::NoSpace, Reason::NoSpace},
    };
    for (const Case& c : cases) {
        for (const std::string kind : kKinds) {
            nebu::test::RecordingPlatform disk;
            disk.SetCreatesFail(c.injected);
            try {
                MakeWriter(kind, c.path);
                ADD_FAILURE() << kind << " writer opened: " << c.name;
            } catch (const OpenFileError& error) {
                EXPECT_STREQ(error.what(), "Cannot open file") << c.name;
                EXPECT_EQ(error.GetReason(), c.reason) << kind << ": " << c.name;
                EXPECT_NE(error.SystemError(), 0) << kind << ": " << c.name;
            }
        }
        ExpectOldArchiveAlone(c.name);
    }
}

TEST_F(SafeWriting, ReadersSayWhyTheyCannotOpen) {
    const std::string cut = oldBytes.substr(0, oldBytes.size() - 4096);
    std::string newer = oldBytes;
    const std::uint32_t version = 500;
    std::memcpy(&newer[8], &version, 4);
    struct Case {
        std::string name;
        std::wstring path;
        Reason reason;
    };
    std::filesystem::create_directory(dir.Child("folder.nebu"));
    const Case cases[] = {
        {"missing", dir.Path("missing.nebu"), Reason::NotFound},
        {"text", dir.WriteFile("text.nebu", "just some text, no archive"), Reason::NotAnArchive},
        {"folder", dir.Path("folder.nebu"), Reason::NotAnArchive},
        {"cut short", dir.WriteFile("cut.nebu", cut), Reason::Damaged},
        {"version 500", dir.WriteFile("newer.nebu", newer), Reason::UnsupportedVersion},
    };
    for (const Case& c : cases) {
        try {
            nebuapi::NEBUReader reader(c.path, 1);
            ADD_FAILURE() << "opened: " << c.name;
        } catch (const OpenFileError& error) {
            EXPECT_STREQ(error.what(), "Cannot open file") << c.name;
            EXPECT_EQ(error.GetReason(), c.reason) << c.name;
            EXPECT_EQ(error.Path(), c.path) << c.name;
        }
    }
    nebuapi::NEBUReader reader(Archive(), 1);
    Reason inside = Reason::Other;
    ASSERT_TRUE(reader.RequestPoints({nebuapi::BlockRequest{0, 10, 0}}, [](int, std::int64_t, std::int64_t, Point*) {},
                                     {}, [&](unsigned) {
                                         try {
                                             nebuapi::NEBUReader nested(Archive(), 2);
                                         } catch (const OpenFileError& error) {
                                             inside = error.GetReason();
                                         }
                                     }));
    EXPECT_EQ(inside, Reason::InsideCallback);
}

TEST_F(SafeWriting, TheNextWriterClearsWhatAKilledOneLeft) {
    // A killed writer's temporary file and scratch level files, more of them
    // than the next archive needs, and level files at the archive's level
    // names, which no archive at the path reads.
    dir.WriteFile("scan.nebu.writing", std::string(70000, 'x'));
    for (int level = 0; level < 25; ++level) {
        dir.WriteFile("scan.nebu.writing." + std::to_string(level) + ".level", std::string(4096, 'y'));
        dir.WriteFile("scan.nebu" + std::to_string(level), std::string(4096, 'z'));
    }
    {
        AnyWriter writer = MakeWriter("legacy", Archive());
        ASSERT_TRUE(writer.add(NewBlock(0)));
        ASSERT_TRUE(writer.close());
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir.Root())) {
        EXPECT_EQ(entry.path().filename(), "scan.nebu");
    }
    EXPECT_TRUE(SameBytes(Sorted(ReadBack(Archive(), 1)), Sorted(NewBlock(0))));
}

TEST_F(SafeWriting, AFolderRemovedUnderAWriterFailsItsCloseAtOnce) {
    if (NEBUAPI_TESTS_ON_WINDOWS) GTEST_SKIP() << "Windows removes no folder whose files are open";
    const nebu::test::TempDir other;
    const std::wstring path = other.Path("scan.nebu");
    for (const bool madeAgain : {false, true}) {
        AnyWriter writer = MakeWriter("block", path);
        ASSERT_TRUE(writer.add(NewBlock(0)));
        std::filesystem::remove_all(other.Root());
        if (madeAgain) std::filesystem::create_directory(other.Root());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(writer.close()) << madeAgain;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "no retrying for seconds";
        EXPECT_FALSE(writer.lastError().empty());
        EXPECT_FALSE(std::filesystem::exists(other.Child("scan.nebu"))) << madeAgain;
        std::filesystem::create_directories(other.Root());
    }
}

TEST_F(SafeWriting, ADiscardedWritePublishesNothing) {
    for (const std::string kind : kKinds) {
        AnyWriter writer = MakeWriter(kind, Archive());
        ASSERT_TRUE(writer.add(NewBlock(0))) << kind;
        writer.discard();
        EXPECT_FALSE(writer.add(NewBlock(1))) << kind;
        EXPECT_FALSE(writer.close()) << kind;
        writer = AnyWriter();
        ExpectOldArchiveAlone(kind);
    }
}

}  // namespace

TEST_F(SafeWriting, AWriterDestroyedByAnExceptionPublishesNothing) {
    struct Thrown {};
    for (const std::string kind : kKinds) {
        try {
            AnyWriter writer = MakeWriter(kind, Archive());
            ASSERT_TRUE(writer.add(NewBlock(0))) << kind;
            // A host's step between the points and Close throws: the writer
            // goes with the stack.
            throw Thrown{};
        } catch (const Thrown&) {
        }
        ExpectOldArchiveAlone(kind);
    }
    try {
        nebuapi::NEBULevelWriter writer(Archive());
        ASSERT_TRUE(writer.NewLevel(0));
        const std::vector<Point> block = NewBlock(0);
        std::vector<Point> blob(block.begin(), block.begin() + 256);
        ASSERT_TRUE(writer.AddBlobToCurrentLevel(0, blob));
        throw Thrown{};
    } catch (const Thrown&) {
    }
    ExpectOldArchiveAlone("level");

    // A writer made and destroyed while another exception is in flight is
    // not cut short by it: it publishes as after normal flow.
    struct Unwinder {
        std::wstring path;
        ~Unwinder() {
            const AnyWriter writer = MakeWriter("block", path);
            EXPECT_TRUE(writer.add(NewBlock(1)));
        }
    };
    try {
        Unwinder unwinder{Archive()};
        throw Thrown{};
    } catch (const Thrown&) {
    }
    EXPECT_TRUE(SameBytes(Sorted(ReadBack(Archive(), 1)), Sorted(NewBlock(1))));
}

// Over a hyper-level archive (a header file and a file per level), a
// single-file writer's level files must not be the old archive's.
class OverAHyperLevelArchive : public SafeWriting {
protected:
    static constexpr int kOldLevels = 3;

    void SetUp() override {
        nebuapi::NEBUHyperLevelWriter writer(Archive());
        for (int level = 0; level < kOldLevels; ++level) {
            ASSERT_TRUE(writer.NewLevel(level));
            for (int block = 0; block < 2; ++block) {
                std::vector<Point> blob = MakePoints(256u << level, -100.0f * static_cast<float>(1 + block + 2 * level));
                ASSERT_TRUE(writer.AddBlobToCurrentLevel(block, blob));
            }
            ASSERT_TRUE(writer.EndLevel());
        }
        ASSERT_TRUE(writer.Close());
        oldFiles = Files();
        ASSERT_EQ(oldFiles.size(), 1u + kOldLevels);
    }

    // Every file of the folder, by name, with its bytes.
    std::vector<std::pair<std::string, std::string>> Files() const {
        std::vector<std::pair<std::string, std::string>> files;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Root())) {
            files.emplace_back(entry.path().filename().string(), nebu::test::FileBytes(entry.path()));
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    std::vector<std::pair<std::string, std::string>> oldFiles;
};

TEST_F(OverAHyperLevelArchive, AWriteThatIsNotPublishedLeavesEveryFileOfIt) {
    enum class End { Discard, FailedReplacement, Exception };
    for (const std::string kind : kKinds) {
        for (const End end : {End::Discard, End::FailedReplacement, End::Exception}) {
            const std::string what = kind + ", ending " + std::to_string(static_cast<int>(end));
            try {
                AnyWriter writer = MakeWriter(kind, Archive());
                // Enough points for more levels than the old archive has.
                for (int b = 0; b < 4; ++b) ASSERT_TRUE(writer.add(MakePoints(20000, 1e5f * static_cast<float>(b + 1)))) << what;
                if (end == End::Discard) writer.discard();
                if (end == End::FailedReplacement) {
                    nebu::test::RecordingPlatform disk;
                    disk.SetReplacesFail(true);
                    EXPECT_FALSE(writer.close()) << what;
                }
                if (end == End::Exception) throw std::runtime_error("the host's next step failed");
            } catch (const std::runtime_error&) {
            }
            EXPECT_TRUE(Files() == oldFiles) << what;
        }
    }
}

TEST_F(OverAHyperLevelArchive, APublishedArchiveReplacesItLevelFilesAndAll) {
    for (const std::string kind : kKinds) {
        if (Files() != oldFiles) {
            std::filesystem::remove(dir.Child("scan.nebu"));
            ASSERT_NO_FATAL_FAILURE(SetUp());
        }
        {
            AnyWriter writer = MakeWriter(kind, Archive());
            ASSERT_TRUE(writer.add(NewBlock(0))) << kind;
            // The old level files stay until the new archive is in place.
            EXPECT_EQ(nebu::test::FileBytes(dir.Child("scan.nebu2")), oldFiles[3].second) << kind;
            ASSERT_TRUE(writer.close()) << kind;
        }
        const auto files = Files();
        ASSERT_EQ(files.size(), 1u) << kind << ": " << files.back().first;
        EXPECT_EQ(files[0].first, "scan.nebu");
        nebuapi::NEBUReader reader(Archive(), 2);
        EXPECT_EQ(reader.GetFileVersion(), 300) << kind;
        EXPECT_TRUE(SameBytes(Sorted(ReadBack(Archive(), 3)), Sorted(NewBlock(0)))) << kind;
    }
}
