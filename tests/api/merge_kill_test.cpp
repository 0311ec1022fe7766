// A merge killed at any moment leaves at the destination the archive that
// was there before, byte for byte, or the complete merged one. The merges
// run in child processes that are sent SIGKILL, so this is POSIX only.
#include <nebuapi/nebuapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/archive_image.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#if !NEBUAPI_TESTS_ON_WINDOWS
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

#if !NEBUAPI_TESTS_ON_WINDOWS
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int kKilledRuns = 30;
constexpr double kKillSpan = 1.2;
constexpr std::chrono::seconds kRunLimit{20};

// The archive's bytes with its date left out, the one thing two merges of
// the same parts differ in.
std::string WithoutDate(const std::filesystem::path& path) {
    nebu::test::ArchiveImage image = nebu::test::ReadArchiveImage(path);
    if (!image.headersRead) return image.bytes;
    std::fill(image.bytes.begin() + static_cast<std::ptrdiff_t>(image.main.fileInfoOffset),
              image.bytes.begin() + static_cast<std::ptrdiff_t>(image.main.scanInfoOffset), '\0');
    return image.bytes;
}

pid_t StartMerge(const std::vector<std::wstring>& parts, const std::wstring& destination) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    int status = 2;
    try {
        status = nebuapi::MergeArchives(parts, destination) ? 0 : 1;
    } catch (...) {
    }
    ::_exit(status);
}
#endif

TEST(KilledMerges, LeaveTheOldArchiveOrTheCompleteMergedOne) {
    if (NEBUAPI_TESTS_ON_WINDOWS) GTEST_SKIP() << "the merges are killed in child processes, which take fork";
#if !NEBUAPI_TESTS_ON_WINDOWS
    nebu::test::TempDir dir;
    std::vector<std::wstring> parts;
    for (int p = 0; p < 4; ++p) {
        parts.push_back(dir.Path("part" + std::to_string(p) + ".nebu"));
        nebuapi::NEBUBlockWriter writer(parts.back());
        for (int b = 0; b < 4; ++b) ASSERT_TRUE(writer.AddSpatialBlock(nebu::test::MakePoints(60000, 1e5f * (4 * p + b))));
        ASSERT_TRUE(writer.Close());
    }
    const std::wstring destination = dir.Path("merged.nebu");
    {
        nebuapi::NEBUBlockWriter writer(destination);
        ASSERT_TRUE(writer.AddSpatialBlock(nebu::test::MakePoints(3000, -5)));
        ASSERT_TRUE(writer.Close());
    }
    const std::string old = nebu::test::FileBytes(dir.Child("merged.nebu"));

    // One unkilled merge in a child tells how long a merge takes there, and
    // what it makes.
    const auto start = Clock::now();
    const pid_t unkilled = StartMerge(parts, dir.Path("reference.nebu"));
    ASSERT_GT(unkilled, 0) << "fork failed";
    int unkilledStatus = 0;
    ASSERT_TRUE(nebu::test::ReapWithin(unkilled, unkilledStatus, kRunLimit));
    ASSERT_TRUE(nebu::test::Succeeded(unkilledStatus)) << nebu::test::Describe(unkilledStatus);
    const Seconds runTime = Clock::now() - start;
    const std::string merged = WithoutDate(dir.Child("reference.nebu"));

    std::mt19937 random(std::random_device{}());
    std::uniform_real_distribution<double> within(0.0, 1.0);
    int survived = 0;
    int replaced = 0;
    for (int run = 0; run < kKilledRuns; ++run) {
        // One kill in each of kKilledRuns equal stretches of the run.
        const Seconds delay = runTime * (kKillSpan * (run + within(random)) / kKilledRuns);
        SCOPED_TRACE("run " + std::to_string(run) + " killed after " + std::to_string(delay.count()) + " s");
        const pid_t pid = StartMerge(parts, destination);
        ASSERT_GT(pid, 0) << "fork failed";
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_TRUE(nebu::test::ReapWithin(pid, status, kRunLimit));
        ASSERT_TRUE(nebu::test::Killed(status) || nebu::test::Succeeded(status)) << nebu::test::Describe(status);

        const std::string now = nebu::test::FileBytes(dir.Child("merged.nebu"));
        if (now == old) {
            ASSERT_FALSE(nebu::test::Succeeded(status)) << "the merge succeeded, yet the old archive is there";
            ++survived;
            continue;
        }
        ASSERT_EQ(WithoutDate(dir.Child("merged.nebu")), merged) << "neither the old archive nor the merged one";
        ++replaced;
        // The old archive goes back for the next run.
        std::filesystem::remove(dir.Child("merged.nebu"));
        std::ofstream(dir.Child("merged.nebu"), std::ios::binary) << old;
    }
    std::printf("[ killed merges ] %d runs of %.0f ms: the old archive survived %d, the merged one was complete %d\n",
                kKilledRuns, runTime.count() * 1000, survived, replaced);
    EXPECT_GT(survived, 0) << "no kill came before a merge had finished";
#endif
}

}  // namespace
