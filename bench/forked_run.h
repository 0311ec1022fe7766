// One timed run of a benchmark side in a forked child of a parent that holds
// no points, so that its peak memory (Linux: VmHWM of /proc/self/status,
// reset before the timed part) is its own; and the best of a side's runs.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <system_error>

#include "process_memory.h"

namespace nebu::bench {

struct RunResult {
    bool ok = false;
    double seconds = 0;
    std::uint64_t residentBefore = 0;  // at the start of the timed part
    std::uint64_t peak = 0;            // during it
    std::uint64_t archiveBytes = 0;
};

// Runs `prepare` then the timed `work` in a forked child and brings back
// its time, its memory and the size of `archive` after it.
inline RunResult InChild(const std::function<void()>& prepare, const std::function<bool()>& work,
                         const std::filesystem::path& archive) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return {};
    const pid_t child = ::fork();
    if (child < 0) return {};
    if (child == 0) {
        ::close(pipeEnds[0]);
        RunResult result;
        prepare();
        result.residentBefore = ProcessMemory("VmRSS:");
        ResetPeakMemory();
        const auto start = std::chrono::steady_clock::now();
        result.ok = work();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        result.seconds = elapsed.count();
        result.peak = ProcessMemory("VmHWM:");
        std::error_code error;
        result.archiveBytes = std::filesystem::file_size(archive, error);
        const bool sent = ::write(pipeEnds[1], &result, sizeof result) == static_cast<ssize_t>(sizeof result);
        ::_exit(sent ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    RunResult result;
    const bool received = ::read(pipeEnds[0], &result, sizeof result) == static_cast<ssize_t>(sizeof result);
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!received || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return result;
}

// The best of a side's runs; one failed run fails the side.
struct Side {
    const char* name;
    double bestSeconds = 1e300;
    std::uint64_t peak = 0;            // of the best run
    std::uint64_t residentBefore = 0;  // of the best run
    std::uint64_t archiveBytes = 0;
    bool ok = true;

    void Take(const RunResult& run) {
        if (!run.ok) {
            ok = false;
            return;
        }
        if (run.seconds < bestSeconds) {
            bestSeconds = run.seconds;
            peak = run.peak;
            residentBefore = run.residentBefore;
            archiveBytes = run.archiveBytes;
        }
    }
};

inline void ReportSide(const Side& side, double points) {
    if (!side.ok) {
        std::printf("%-28s FAILED\n", side.name);
        return;
    }
    std::printf("%-28s %7.3f s %6.2f M points/s, peak %7.1f MB (%.1f MB before), archive %.1f MB\n", side.name,
                side.bestSeconds, points / side.bestSeconds / 1e6, side.peak / 1e6, side.residentBefore / 1e6,
                side.archiveBytes / 1e6);
}

}  // namespace nebu::bench
