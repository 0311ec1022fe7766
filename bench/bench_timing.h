// A small harness for benchmarks that compare a library path with a plain
// baseline in the same run: best-of-N wall times and throughput ratios.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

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

// Prints how the measured path compares with its baseline (1.0 = as fast).
inline void ReportRatio(const char* name, double baselineSeconds, double seconds, double target) {
    const double ratio = baselineSeconds / seconds;
    std::printf("%-34s %9.2f  (target >= %.2f: %s)\n", name, ratio, target, ratio >= target ? "met" : "MISSED");
}

}  // namespace nebu::bench
