// A small harness for benchmarks that compare a library path with a plain
// baseline in the same run: best-of-N wall times, throughput ratios, and the
// plain baselines of the writers.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "foundation/file_ops.h"

namespace nebu::bench {

// Best wall time of `runs` calls of `work`, in seconds; `prepare` runs
// before each call, untimed.
inline double BestSeconds(int runs, const std::function<void()>& prepare, const std::function<void()>& work) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        prepare();
        const auto start = std::chrono::steady_clock::now();
        work();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count());
    }
    return best;
}

inline void ReportThroughput(const char* name, double bytes, double seconds) {
    std::printf("%-34s %9.3f s %10.1f MB/s\n", name, seconds, bytes / seconds / 1e6);
}

// Removes `folder` with everything in it and creates it again empty, so that
// a run pays neither for truncating what the previous one left nor for its
// write-back.
inline void EmptyFolder(const std::filesystem::path& folder) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
}

// Whether the plain write's time includes forcing its bytes onto the disk.
enum class PlainFlush { No, ToDisk };

// Best time of writing `bytes` once with the file layer's plain write into a
// fresh file in `folder`, emptied before each run, and with
// PlainFlush::ToDisk of flushing the file to the disk before closing it.
inline double PlainWriteSeconds(int runs, const std::filesystem::path& folder, const void* data, std::uint64_t bytes,
                                PlainFlush flush = PlainFlush::No) {
    return BestSeconds(runs, [&] { EmptyFolder(folder); }, [&] {
        FileHandle file = OpenFileForWrite((folder / "plain.bin").wstring());
        if (!WriteToFile(file, data, bytes, nullptr)) std::puts("plain write failed");
        if (flush == PlainFlush::ToDisk && !FlushToDisk(file)) std::puts("plain flush failed");
        CloseFile(file);
    });
}

// Prints how the measured path compares with its baseline (1.0 = as fast).
inline void ReportRatio(const char* name, double baselineSeconds, double seconds, double target) {
    const double ratio = baselineSeconds / seconds;
    std::printf("%-34s %9.2f  (target >= %.2f: %s)\n", name, ratio, target, ratio >= target ? "met" : "MISSED");
}

}  // namespace nebu::bench
