// A growing archive's writer killed at any moment leaves at the path either
// the empty file its construction put there or one complete commit, whose
// levels a reader reads exactly as written; and a commit that fails leaves
// the previous one in place for good. The writers that are killed run in
// child processes sent SIGKILL, so that part is POSIX only; the failed
// commits run everywhere.
#include <nebuapi/nebuapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "format/archive_layout.h"
#include "support/archive_image.h"
#include "support/reader_probes.h"
#include "support/recording_platform.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#if !NEBUAPI_TESTS_ON_WINDOWS
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

using nebu::Point;
using nebu::test::SameBytes;
using nebuapi::NEBUHyperLevelWriter;
using nebuapi::NEBUReader;

// parts[level][block]: the blob a host hands over for the block in the level,
// empty where the block ends above it.
using Parts = std::vector<std::vector<std::vector<Point>>>;

// Points no other blob holds: x names the block, y the level, z the point.
std::vector<Point> Blob(std::uint32_t block, std::uint32_t level, std::uint32_t count) {
    std::vector<Point> points(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        points[i].x = static_cast<float>(block);
        points[i].y = static_cast<float>(level);
        points[i].z = static_cast<float>(i);
        std::uint8_t attribute[8];
        for (std::uint32_t k = 0; k < 8; ++k) {
            attribute[k] = static_cast<std::uint8_t>(i * 31 + k * 7 + block * 13 + level * 101);
        }
        std::memcpy(&points[i].attribute, attribute, 8);
    }
    return points;
}

// Blocks of the given sizes, cut over the levels as the layout cuts them.
Parts MakeParts(const std::vector<std::uint32_t>& blockPoints) {
    std::uint32_t levels = 0;
    for (const std::uint32_t points : blockPoints) levels = std::max(levels, nebu::SplitBlock(points).lastLevel + 1);
    Parts parts(levels, std::vector<std::vector<Point>>(blockPoints.size()));
    for (std::uint32_t block = 0; block < blockPoints.size(); ++block) {
        const nebu::LevelSplit split = nebu::SplitBlock(blockPoints[block]);
        for (std::uint32_t level = 0; level <= split.lastLevel; ++level) {
            parts[level][block] = Blob(block, level, nebu::PointsInLevel(split, level));
        }
    }
    return parts;
}

// Opens `level` and hands over every block's blob of it; false at the first
// refused call.
bool WriteLevel(const NEBUHyperLevelWriter& writer, Parts& parts, std::uint32_t level) {
    if (!writer.NewLevel(static_cast<int>(level))) return false;
    for (std::size_t block = 0; block < parts[level].size(); ++block) {
        if (parts[level][block].empty()) continue;
        if (!writer.AddBlobToCurrentLevel(static_cast<int>(block), parts[level][block])) return false;
    }
    return true;
}

// What a reader must find of `block` once `levels` levels are committed.
std::vector<Point> Committed(const Parts& parts, std::size_t block, std::uint32_t levels) {
    std::vector<Point> points;
    for (std::uint32_t level = 0; level < levels; ++level) {
        points.insert(points.end(), parts[level][block].begin(), parts[level][block].end());
    }
    return points;
}

// Whether the reader finds exactly the first `levels` levels of `parts`:
// their blocks, counts and every point's bytes.
::testing::AssertionResult HoldsLevels(NEBUReader& reader, const Parts& parts, std::uint32_t levels) {
    if (!reader.IsHyperLevels()) return ::testing::AssertionFailure() << "not a hyper-level archive";
    if (reader.GetFileNumberOfLevels() + 1 != levels) {
        return ::testing::AssertionFailure() << "deepest level " << reader.GetFileNumberOfLevels();
    }
    const std::size_t blocks = parts[0].size();
    const std::vector<nebuapi::BlockInfo> info = reader.GetBlockInfo();
    if (reader.GetBlockCount() != blocks || info.size() != blocks) {
        return ::testing::AssertionFailure() << reader.GetBlockCount() << " blocks, " << info.size() << " in the info";
    }
    unsigned long long total = 0;
    for (std::size_t block = 0; block < blocks; ++block) {
        const std::vector<Point> expected = Committed(parts, block, levels);
        total += expected.size();
        if (info[block].blockIndex != static_cast<std::int32_t>(block) || info[block].pointCount != expected.size()) {
            return ::testing::AssertionFailure() << "block " << block << " is #" << info[block].blockIndex << " of "
                                                 << info[block].pointCount << " points, not " << expected.size();
        }
        std::vector<Point> read(expected.size());
        if (!reader.ReadFullBlock(static_cast<int>(block), read.data(), static_cast<unsigned>(read.size()), 0)) {
            return ::testing::AssertionFailure() << "block " << block << " cannot be read";
        }
        if (!SameBytes(read, expected)) {
            return ::testing::AssertionFailure() << "block " << block << " reads other points";
        }
    }
    if (reader.GetPointCount() != total) {
        return ::testing::AssertionFailure() << reader.GetPointCount() << " points, not " << total;
    }
    return ::testing::AssertionSuccess();
}

// The folder's files and their sizes, for failure messages.
std::string Listing(const std::filesystem::path& folder) {
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::error_code error;
        const auto size = std::filesystem::file_size(entry.path(), error);
        entries.push_back(entry.path().filename().string() + " (" + (error ? "?" : std::to_string(size)) + " bytes)");
    }
    std::sort(entries.begin(), entries.end());
    std::string listing;
    for (const std::string& entry : entries) listing += (listing.empty() ? "" : ", ") + entry;
    return listing.empty() ? "nothing" : listing;
}

#if !NEBUAPI_TESTS_ON_WINDOWS

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int kKilledRuns = 20;
// Kills land up to this share of an unkilled run's time after the writer was
// constructed, so that a few find it done.
constexpr double kKillSpan = 1.1;
constexpr std::chrono::seconds kRunLimit{20};
constexpr char kConstructed = 'o';
constexpr char kCommitted = 'c';

// Eight blocks ending in levels 12 to 15, each part full in its last level.
std::vector<std::uint32_t> KilledBlockSizes() {
    std::vector<std::uint32_t> sizes;
    for (std::uint32_t block = 0; block < 8; ++block) {
        sizes.push_back(static_cast<std::uint32_t>(nebu::PointsBelowLevel(15 - block % 4)) + 1000 + 111 * block);
    }
    return sizes;
}

// The kill moments are drawn from this; NEBUAPI_HYPER_KILL_SEED fixes it.
unsigned KillSeed() {
    if (const char* fixed = std::getenv("NEBUAPI_HYPER_KILL_SEED")) {
        return static_cast<unsigned>(std::strtoul(fixed, nullptr, 10));
    }
    return std::random_device{}();
}

struct Child {
    pid_t pid = -1;
    int report = -1;  // read end of the pipe the child reports on
};

// Writes every level, ending each, in a child process that never returns
// into the test. It reports kConstructed once the writer stands and
// kCommitted after every EndLevel that returned true; it ends with status 0
// when Close succeeded, 1 when a call was refused, 2 when the constructor
// threw and 3 when it could not report.
Child StartWriter(const std::wstring& path, Parts& parts) {
    int ends[2];
    if (::pipe(ends) != 0) return {};
    const pid_t pid = ::fork();
    if (pid != 0) {
        ::close(ends[1]);
        if (pid < 0) ::close(ends[0]);
        return {pid, ends[0]};
    }
    ::close(ends[0]);
    auto tell = [&](char what) { return ::write(ends[1], &what, 1) == 1; };
    int status = 2;
    try {
        NEBUHyperLevelWriter writer(path);
        bool going = tell(kConstructed);
        status = going ? 1 : 3;
        for (std::uint32_t level = 0; going && level < parts.size(); ++level) {
            going = WriteLevel(writer, parts, level) && writer.EndLevel();
            if (going && !tell(kCommitted)) {
                status = 3;
                going = false;
            }
        }
        if (going && writer.Close()) status = 0;
    } catch (...) {
    }
    ::_exit(status);
}

// The next byte the child reports, or 0 when it has ended its reports or
// sent nothing within kRunLimit.
char NextReport(const Child& child) {
    pollfd ready{child.report, POLLIN, 0};
    const auto deadline = Clock::now() + kRunLimit;
    while (Clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const int polled = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 1)));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return 0;
        char report = 0;
        const ssize_t got = ::read(child.report, &report, 1);
        if (got < 0 && errno == EINTR) continue;
        return got == 1 ? report : 0;
    }
    return 0;
}

using nebu::test::Describe;
using nebu::test::Killed;
using nebu::test::Succeeded;

// Waits for the child to end and closes its pipe; false when it has not
// ended within kRunLimit, and then it is killed.
bool Reap(const Child& child, int& status) {
    ::close(child.report);
    return nebu::test::ReapWithin(child.pid, status, kRunLimit);
}


std::string Milliseconds(Seconds time) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", time.count() * 1000);
    return text;
}

#endif

class KilledHyperLevelWriter : public ::testing::Test {
#if !NEBUAPI_TESTS_ON_WINDOWS
protected:
    // What `path` holds after a run: 0 for the empty file of construction,
    // which readers refuse, else the number of levels of the commit a reader
    // finds there, read back whole; -1, saying why in `what`, when it is
    // neither.
    int Judge(const std::wstring& path, std::string& what) {
        std::error_code error;
        const auto size = std::filesystem::file_size(path, error);
        if (error) {
            what = "nothing";
            return -1;
        }
        if (size == 0) {
            const std::string refusal = nebu::test::OpenError(path);
            if (refusal != "opened") return 0;
            what = "an empty file that a reader opens";
            return -1;
        }
        int levels = -1;
        try {
            NEBUReader reader(path, nextKey++);
            const unsigned deepest = reader.GetFileNumberOfLevels();
            if (deepest >= parts.size()) {
                what = "an archive whose deepest level is " + std::to_string(deepest);
            } else {
                const ::testing::AssertionResult held = HoldsLevels(reader, parts, deepest + 1);
                if (held) {
                    levels = static_cast<int>(deepest) + 1;
                } else {
                    what = "an archive of " + std::to_string(deepest + 1) + " levels but " + held.message();
                }
            }
        } catch (const std::exception& refusal) {
            what = std::string("a file no reader opens (") + refusal.what() + ")";
        }
        NEBUReader::CleanupInternalBuffers();
        if (levels < 0) what += ", " + std::to_string(size) + " bytes";
        return levels;
    }

    nebu::test::TempDir dir;
    Parts parts = MakeParts(KilledBlockSizes());
    int nextKey = 1;
#endif
};

TEST_F(KilledHyperLevelWriter, LeavesTheEmptyFileOrOneCompleteCommitReadBackExactly) {
    if (NEBUAPI_TESTS_ON_WINDOWS) GTEST_SKIP() << "the writers are killed in child processes, which take fork";
#if !NEBUAPI_TESTS_ON_WINDOWS
    const auto levels = static_cast<int>(parts.size());

    // Runs to their end tell how long a run takes here, from the writer's
    // construction to the end of the child: the shortest of a few, as the
    // first may pay for warming up.
    Seconds runTime{1e9};
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("unkilled run " + std::to_string(run));
        const std::filesystem::path folder = dir.Child("unkilled");
        std::filesystem::create_directory(folder);
        const std::wstring path = (folder / "scan.nebu").wstring();
        const Child child = StartWriter(path, parts);
        ASSERT_GT(child.pid, 0) << "fork failed";
        const char first = NextReport(child);
        const auto start = Clock::now();
        int commits = 0;
        while (NextReport(child) == kCommitted) ++commits;
        runTime = std::min<Seconds>(runTime, Clock::now() - start);
        int status = 0;
        ASSERT_TRUE(Reap(child, status)) << "not done after " << kRunLimit.count() << " s";
        ASSERT_EQ(first, kConstructed) << Describe(status);
        ASSERT_TRUE(Succeeded(status)) << Describe(status);
        EXPECT_EQ(commits, levels);
        std::string what;
        ASSERT_EQ(Judge(path, what), levels) << "the path holds " << what << "; the folder holds " << Listing(folder);
        std::filesystem::remove_all(folder);
    }

    // Kill moments, as shares of a run, one in each of kKilledRuns equal
    // stretches of [0, kKillSpan) and in random order.
    const unsigned seed = KillSeed();
    std::printf("[ hyper kills ] seed %u (NEBUAPI_HYPER_KILL_SEED=%u repeats these kill moments)\n", seed, seed);
    std::fflush(stdout);
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> within(0.0, 1.0);
    std::vector<double> shares;
    for (int run = 0; run < kKilledRuns; ++run) shares.push_back(kKillSpan * (run + within(random)) / kKilledRuns);
    std::shuffle(shares.begin(), shares.end(), random);

    std::vector<int> outcomes(static_cast<std::size_t>(levels) + 1, 0);  // runs per number of committed levels
    int doneBeforeKill = 0;
    for (int run = 0; run < kKilledRuns; ++run) {
        const Seconds delay = runTime * shares[static_cast<std::size_t>(run)];
        SCOPED_TRACE("seed " + std::to_string(seed) + ", run " + std::to_string(run) + ": killed " +
                     Milliseconds(delay) + " after construction, of " + Milliseconds(runTime));
        const std::filesystem::path folder = dir.Child("run" + std::to_string(run));
        std::filesystem::create_directory(folder);
        const std::wstring path = (folder / "scan.nebu").wstring();

        const Child child = StartWriter(path, parts);
        ASSERT_GT(child.pid, 0) << "fork failed";
        const char first = NextReport(child);
        std::this_thread::sleep_for(delay);
        ::kill(child.pid, SIGKILL);
        int commits = 0;
        while (NextReport(child) == kCommitted) ++commits;
        int status = 0;
        ASSERT_TRUE(Reap(child, status));
        ASSERT_EQ(first, kConstructed) << Describe(status);
        ASSERT_TRUE(Killed(status) || Succeeded(status)) << Describe(status);

        const std::string left = Listing(folder);
        std::string what;
        const int committed = Judge(path, what);
        ASSERT_GE(committed, 0) << "the path holds " << what << "; the folder holds " << left;
        // A commit is in place once EndLevel has returned true, and only the
        // one under way when the kill came can have followed.
        EXPECT_GE(committed, commits) << commits << " EndLevel calls returned true; the folder holds " << left;
        EXPECT_LE(committed, commits + 1) << commits << " EndLevel calls returned true; the folder holds " << left;
        if (Succeeded(status)) {
            ++doneBeforeKill;
            EXPECT_EQ(committed, levels) << "Close succeeded";
        }
        ++outcomes[static_cast<std::size_t>(committed)];
        std::filesystem::remove_all(folder);
    }

    std::string counts;
    int distinct = 0;
    for (std::size_t k = 0; k < outcomes.size(); ++k) {
        if (outcomes[k] == 0) continue;
        ++distinct;
        const std::string outcome = k == 0 ? "the empty file" : std::to_string(k) + (k == 1 ? " level" : " levels");
        counts += (counts.empty() ? "" : ", ") + outcome + " " + std::to_string(outcomes[k]);
    }
    std::printf("[ hyper kills ] %d runs of %d levels, unkilled %s: %s; writers done before the kill: %d\n",
                kKilledRuns, levels, Milliseconds(runTime).c_str(), counts.c_str(), doneBeforeKill);
    EXPECT_GE(distinct, 2) << "every kill found the same commit: the kills did not spread over the run";
#endif
}

// How a commit is made to fail.
enum class Injection { HeaderCutShort, NothingWritten, ReplaceRefused, FlushRefused };

void Arm(nebu::test::RecordingPlatform& platform, Injection injection) {
    switch (injection) {
    case Injection::HeaderCutShort:
        // The level ends on a padding boundary, so the header area is the
        // commit's first write.
        platform.FailWritesAfter(1000);
        break;
    case Injection::NothingWritten:
        platform.SetWritesFail(true);
        break;
    case Injection::ReplaceRefused:
        platform.SetReplacesFail(true);
        break;
    case Injection::FlushRefused:
        platform.SetFlushesFail(true);
        break;
    }
}

std::string NameOf(Injection injection) {
    switch (injection) {
    case Injection::HeaderCutShort:
        return "HeaderCutShort";
    case Injection::NothingWritten:
        return "NothingWritten";
    case Injection::ReplaceRefused:
        return "ReplaceRefused";
    case Injection::FlushRefused:
        return "FlushRefused";
    }
    return "Unknown";
}

void PrintTo(Injection injection, std::ostream* out) { *out << NameOf(injection); }

class FailedHyperLevelCommit : public ::testing::TestWithParam<Injection> {
protected:
    std::wstring Archive() const { return dir.Path("scan.nebu"); }

    nebu::test::TempDir dir;
    // Four blocks ending in levels 4 and 5; every block fills level 3, whose
    // data are then a whole number of padding units.
    Parts parts = MakeParts({5000, 7000, 9000, 4100});
};

TEST_P(FailedHyperLevelCommit, LeavesThePreviousCommitAndFailsTheWriter) {
    NEBUHyperLevelWriter writer(Archive());
    for (std::uint32_t level = 0; level < 3; ++level) {
        ASSERT_TRUE(WriteLevel(writer, parts, level)) << level;
        ASSERT_TRUE(writer.EndLevel()) << level << ": " << writer.LastError();
    }
    const std::string committed = nebu::test::FileBytes(dir.Child("scan.nebu"));
    NEBUReader held(Archive(), 1);
    ASSERT_TRUE(HoldsLevels(held, parts, 3));

    ASSERT_TRUE(WriteLevel(writer, parts, 3));
    {
        nebu::test::RecordingPlatform platform;
        Arm(platform, GetParam());
        EXPECT_FALSE(writer.EndLevel());
    }
    EXPECT_FALSE(writer.LastError().empty());
    EXPECT_TRUE(nebu::test::FileBytes(dir.Child("scan.nebu")) == committed) << "folder: " << Listing(dir.Root());
    // Readers of the process are not told of a commit that failed, and a new
    // one reads the previous commit from the disk.
    EXPECT_TRUE(HoldsLevels(held, parts, 3));
    {
        NEBUReader fresh(Archive(), 2);
        EXPECT_TRUE(HoldsLevels(fresh, parts, 3));
    }

    // Nothing fails any more, yet the writer has failed: the level is not
    // committed again, and no later level is taken.
    EXPECT_FALSE(writer.EndLevel());
    EXPECT_FALSE(writer.NewLevel(4));
    EXPECT_FALSE(writer.AddBlobToCurrentLevel(0, parts[4][0]));
    EXPECT_FALSE(writer.EndLevel());
    EXPECT_FALSE(writer.Close());
    EXPECT_TRUE(nebu::test::FileBytes(dir.Child("scan.nebu")) == committed) << "folder: " << Listing(dir.Root());
    EXPECT_TRUE(HoldsLevels(held, parts, 3));
    NEBUReader fresh(Archive(), 3);
    EXPECT_TRUE(HoldsLevels(fresh, parts, 3));
}

INSTANTIATE_TEST_SUITE_P(Injections, FailedHyperLevelCommit,
                         ::testing::Values(Injection::HeaderCutShort, Injection::NothingWritten,
                                           Injection::ReplaceRefused, Injection::FlushRefused),
                         [](const ::testing::TestParamInfo<Injection>& info) { return NameOf(info.param); });

}  // namespace
