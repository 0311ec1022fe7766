// A writer killed at any moment of its run, Close included, leaves at the
// path either the archive that was there before, byte for byte (a
// hyper-level one with every level file), or the complete new one; the next
// writer of the path has it at once, and clears what the killed one left.
// The writers run in child processes that are sent SIGKILL, so this is POSIX
// only.
#include <nebuapi/nebuapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/platform.h"
#include "support/archive_image.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#if !NEBUAPI_TESTS_ON_WINDOWS
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

#if !NEBUAPI_TESTS_ON_WINDOWS

using nebu::Point;
using nebu::test::MakePoints;
using nebu::test::SameBytes;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int kKilledRuns = 20;
constexpr std::size_t kNewPoints = 400000;
constexpr std::size_t kBlockPoints = 65536;
constexpr std::size_t kCallPoints = 50000;
// Kills land up to this share of an unkilled run's time after the start, so
// that a few find the writer done.
constexpr double kKillSpan = 1.2;
constexpr std::chrono::seconds kRunLimit{20};

enum class Kind { Cloud, Block, Legacy };
constexpr Kind kKinds[] = {Kind::Cloud, Kind::Block, Kind::Legacy};

const char* NameOf(Kind kind) {
    switch (kind) {
    case Kind::Cloud:
        return "cloud";
    case Kind::Block:
        return "block";
    case Kind::Legacy:
        return "legacy";
    }
    return "?";
}

std::vector<Point> Sorted(std::vector<Point> points) {
    std::sort(points.begin(), points.end(),
              [](const Point& a, const Point& b) { return std::memcmp(&a, &b, sizeof(Point)) < 0; });
    return points;
}

std::vector<std::vector<Point>> Slices(const std::vector<Point>& points, std::size_t size) {
    std::vector<std::vector<Point>> slices;
    for (std::size_t first = 0; first < points.size(); first += size) {
        slices.emplace_back(points.begin() + static_cast<std::ptrdiff_t>(first),
                            points.begin() + static_cast<std::ptrdiff_t>(std::min(first + size, points.size())));
    }
    return slices;
}

// Writes `points` with a writer of `kind`; true when its Close succeeded.
bool WriteArchive(Kind kind, const std::wstring& path, const std::vector<Point>& points) {
    switch (kind) {
    case Kind::Cloud: {
        // A budget of about 150000 points: blocks go out during the adds and at Close.
        const double budget = 150000.0 * sizeof(Point) / static_cast<double>(nebu::SystemPlatform().TotalPhysicalMemory());
        nebuapi::NEBUCloudWriter writer(path, budget, false);
        for (const auto& call : Slices(points, kCallPoints)) {
            if (!writer.AddToPointCloud(call)) return false;
        }
        return writer.Close();
    }
    case Kind::Block: {
        nebuapi::NEBUBlockWriter writer(path);
        for (const auto& block : Slices(points, kBlockPoints)) {
            if (!writer.AddSpatialBlock(block)) return false;
        }
        return writer.Close();
    }
    case Kind::Legacy: {
        nebuapi::NEBULegacyWriter writer(path);
        for (const auto& block : Slices(points, kBlockPoints)) {
            if (!writer.AddSpatialBlock(block, true)) return false;
        }
        return writer.Close();
    }
    }
    return false;
}

// Runs the writer in a child process, which never returns into the test: it
// ends with status 0 when Close succeeded, 1 when the writer failed and 2
// when it threw.
pid_t StartWriter(Kind kind, const std::wstring& path, const std::vector<Point>& points) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    int status = 2;
    try {
        status = WriteArchive(kind, path, points) ? 0 : 1;
    } catch (...) {
    }
    ::_exit(status);
}

using nebu::test::Describe;
using nebu::test::Killed;
using nebu::test::Succeeded;

// Waits for the child to end; false when it has not within kRunLimit, and
// then it is killed.
bool Reap(pid_t pid, int& status) {
    return nebu::test::ReapWithin(pid, status, kRunLimit);
}


std::string Milliseconds(Seconds time) { return std::to_string(static_cast<long>(time.count() * 1000)) + " ms"; }

#endif

class KilledWriters : public ::testing::Test {
#if !NEBUAPI_TESTS_ON_WINDOWS
protected:
    enum class Outcome { Old, New, Neither };

    std::wstring Archive() const { return dir.Path("scan.nebu"); }

    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Root())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // The folder's files and their sizes, for failure messages.
    std::string Listing() const {
        std::string listing;
        for (const std::string& name : Names()) {
            std::error_code error;
            const auto size = std::filesystem::file_size(dir.Child(name), error);
            listing += (listing.empty() ? "" : ", ") + name + " (" + (error ? "?" : std::to_string(size)) + " bytes)";
        }
        return listing.empty() ? "nothing" : listing;
    }

    // Every point of the archive at the path, through a reader of a key of its
    // own; false, saying why in `why`, when it cannot be read whole.
    bool ReadBack(std::vector<Point>& points, std::string& why) {
        points.clear();
        bool read = true;
        try {
            nebuapi::NEBUReader reader(Archive(), nextKey++);
            for (const nebuapi::BlockInfo& block : reader.GetBlockInfo()) {
                const std::size_t first = points.size();
                points.resize(first + block.pointCount);
                if (!reader.ReadFullBlock(block.blockIndex, points.data() + first, block.pointCount, 0)) {
                    why = "an archive whose block " + std::to_string(block.blockIndex) + " cannot be read";
                    read = false;
                    break;
                }
            }
        } catch (const std::exception& error) {
            why = std::string("a file no reader opens (") + error.what() + ")";
            read = false;
        }
        nebuapi::NEBUReader::CleanupInternalBuffers();
        return read;
    }

    // Whether `points` are the new points, each once, in any order. A new
    // point's x is its index, so this takes one pass rather than a sort.
    bool AreTheNewPoints(const std::vector<Point>& points) const {
        if (points.size() != newPoints.size()) return false;
        std::vector<bool> seen(points.size(), false);
        for (const Point& point : points) {
            if (!(point.x >= 0.0f && point.x < static_cast<float>(points.size()))) return false;
            const auto index = static_cast<std::size_t>(point.x);
            if (seen[index] || std::memcmp(&point, &newPoints[index], sizeof(Point)) != 0) return false;
            seen[index] = true;
        }
        return true;
    }

    // Whether every file of the old archive is as it was written.
    bool OldArchiveIntact() const {
        for (const auto& [name, bytes] : oldFiles) {
            const auto file = dir.Child(name);
            std::error_code error;
            if (std::filesystem::file_size(file, error) != bytes.size() || error) return false;
            if (nebu::test::FileBytes(file) != bytes) return false;
        }
        return true;
    }

    // What the path holds after a run; when it is neither archive, `what`
    // says what it is.
    Outcome Judge(std::string& what) {
        const auto file = dir.Child("scan.nebu");
        if (!std::filesystem::exists(file)) {
            what = "nothing";
            return Outcome::Neither;
        }
        if (OldArchiveIntact()) return Outcome::Old;
        std::vector<Point> points;
        if (ReadBack(points, what)) {
            if (AreTheNewPoints(points)) return Outcome::New;
            what = "an archive of " + std::to_string(points.size()) + " points, not the new ones";
        }
        what += ", " + std::to_string(std::filesystem::file_size(file)) + " bytes";
        return Outcome::Neither;
    }

    // The old archive, hyper-level: two blocks of three full levels each,
    // fewer levels than the new archive has.
    void WriteHyperLevels() {
        nebuapi::NEBUHyperLevelWriter writer(Archive());
        std::size_t first = 0;
        for (int level = 0; level < kOldHyperLevels; ++level) {
            ASSERT_TRUE(writer.NewLevel(level));
            for (int block = 0; block < 2; ++block) {
                const std::size_t count = std::size_t{256} << level;
                std::vector<Point> blob(oldPoints.begin() + static_cast<std::ptrdiff_t>(first),
                                        oldPoints.begin() + static_cast<std::ptrdiff_t>(first + count));
                first += count;
                ASSERT_TRUE(writer.AddBlobToCurrentLevel(block, blob));
            }
            ASSERT_TRUE(writer.EndLevel());
        }
        ASSERT_EQ(first, oldPoints.size());
        ASSERT_TRUE(writer.Close());
    }

    // A new writer of the path must have it at once, and must leave nothing
    // but its archive, which the next run starts from.
    void WriteOldArchive() {
        std::vector<std::string> expected{"scan.nebu"};
        try {
            if (hyperLevelOld) {
                ASSERT_NO_FATAL_FAILURE(WriteHyperLevels());
                for (int level = 0; level < kOldHyperLevels; ++level) expected.push_back("scan.nebu" + std::to_string(level));
            } else {
                nebuapi::NEBULegacyWriter writer(Archive());
                ASSERT_TRUE(writer.AddSpatialBlock(oldPoints, false));
                ASSERT_TRUE(writer.Close()) << writer.LastError();
            }
        } catch (const nebuapi::OpenFileError& error) {
            FAIL() << "a new writer of the path was refused (reason " << static_cast<int>(error.GetReason())
                   << "); the folder holds " << Listing();
        }
        ASSERT_EQ(Names(), expected) << "after the new writer: " << Listing();
        std::vector<Point> points;
        std::string why;
        ASSERT_TRUE(ReadBack(points, why)) << why;
        ASSERT_TRUE(SameBytes(Sorted(points), Sorted(oldPoints)));
        oldFiles.clear();
        for (const std::string& name : expected) oldFiles.emplace_back(name, nebu::test::FileBytes(dir.Child(name)));
    }

    void KillWriters(int runs);

    static constexpr int kOldHyperLevels = 3;

    nebu::test::TempDir dir;
    // The old archive is a hyper-level one, whose level files have the names
    // that single-file writers once used for their own.
    bool hyperLevelOld = false;
    // Fewer levels than the new archive has, so the next writer must find
    // and remove the killed one's further level files. As many points as
    // the hyper-level archive's levels hold.
    const std::vector<Point> oldPoints = MakePoints(2 * (256 + 512 + 1024), 1e6f);
    const std::vector<Point> newPoints = MakePoints(kNewPoints);
    // Every file of the old archive, by name, with its bytes.
    std::vector<std::pair<std::string, std::string>> oldFiles;
    int nextKey = 1;
#endif
};

TEST_F(KilledWriters, LeaveTheOldArchiveOrTheCompleteNewOneAndNothingThatStopsTheNextWriter) {
    if (NEBUAPI_TESTS_ON_WINDOWS) GTEST_SKIP() << "the writers are killed in child processes, which take fork";
#if !NEBUAPI_TESTS_ON_WINDOWS
    KillWriters(kKilledRuns);
#endif
}

TEST_F(KilledWriters, LeaveAHyperLevelArchiveWithAllItsLevelFilesOrTheCompleteNewOne) {
    if (NEBUAPI_TESTS_ON_WINDOWS) GTEST_SKIP() << "the writers are killed in child processes, which take fork";
#if !NEBUAPI_TESTS_ON_WINDOWS
    hyperLevelOld = true;
    KillWriters(kKilledRuns);
#endif
}

#if !NEBUAPI_TESTS_ON_WINDOWS
void KilledWriters::KillWriters(int killedRuns) {
    ASSERT_NO_FATAL_FAILURE(WriteOldArchive());

    // One run of each writer to its end tells how long a run takes here.
    Seconds runTime[3];
    for (const Kind kind : kKinds) {
        SCOPED_TRACE(std::string("unkilled ") + NameOf(kind) + " writer");
        const auto start = Clock::now();
        const pid_t pid = StartWriter(kind, Archive(), newPoints);
        ASSERT_GT(pid, 0) << "fork failed";
        int status = 0;
        ASSERT_TRUE(Reap(pid, status)) << "not done after " << kRunLimit.count() << " s";
        runTime[static_cast<int>(kind)] = Clock::now() - start;
        ASSERT_TRUE(Succeeded(status)) << Describe(status);
        std::string what;
        ASSERT_TRUE(Judge(what) == Outcome::New) << "the path holds " << what << "; the folder holds " << Listing();
        ASSERT_NO_FATAL_FAILURE(WriteOldArchive());
    }

    // Kill times, as shares of a run, one in each of kKilledRuns equal
    // stretches of [0, kKillSpan) and in random order: every part of a run,
    // Close included, gets its kills, however fast the runs go.
    std::mt19937 random(std::random_device{}());
    std::uniform_real_distribution<double> within(0.0, 1.0);
    std::vector<double> shares;
    for (int run = 0; run < killedRuns; ++run) shares.push_back(kKillSpan * (run + within(random)) / killedRuns);
    std::shuffle(shares.begin(), shares.end(), random);

    int survived[3] = {};  // the old archive, per kind
    int replaced[3] = {};  // the complete new one
    int doneBeforeKill = 0;
    for (int run = 0; run < killedRuns; ++run) {
        const Kind kind = kKinds[run % 3];
        const Seconds delay = runTime[static_cast<int>(kind)] * shares[run];
        SCOPED_TRACE("run " + std::to_string(run) + ": " + NameOf(kind) + " writer killed after " +
                     Milliseconds(delay) + " of " + Milliseconds(runTime[static_cast<int>(kind)]));
        const pid_t pid = StartWriter(kind, Archive(), newPoints);
        ASSERT_GT(pid, 0) << "fork failed";
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_TRUE(Reap(pid, status));
        ASSERT_TRUE(Killed(status) || Succeeded(status)) << Describe(status);

        const std::string left = Listing();
        std::string what;
        const Outcome outcome = Judge(what);
        ASSERT_TRUE(outcome != Outcome::Neither) << "the path holds " << what << "; the folder holds " << left;
        if (Succeeded(status)) {
            ++doneBeforeKill;
            ASSERT_TRUE(outcome == Outcome::New) << "Close succeeded, yet the old archive is at the path";
        }
        if (outcome == Outcome::Old) {
            ++survived[static_cast<int>(kind)];
        } else {
            ++replaced[static_cast<int>(kind)];
        }
        ASSERT_NO_FATAL_FAILURE(WriteOldArchive()) << "the killed writer left " << left;
    }

    const int old = survived[0] + survived[1] + survived[2];
    std::printf("[ killed writers ] %d runs over a %s archive: the old archive survived %d (cloud %d, block %d, legacy %d), the new one "
                "was complete %d (cloud %d, block %d, legacy %d); %d writers were done before the kill; unkilled runs "
                "took %s (cloud), %s (block), %s (legacy)\n",
                killedRuns, hyperLevelOld ? "hyper-level" : "single-file", old, survived[0], survived[1], survived[2], killedRuns - old, replaced[0], replaced[1],
                replaced[2], doneBeforeKill, Milliseconds(runTime[0]).c_str(), Milliseconds(runTime[1]).c_str(),
                Milliseconds(runTime[2]).c_str());
    EXPECT_GT(old, 0) << "no kill came before a Close had finished";
}
#endif

}  // namespace
