// The cloud writer on inputs that stress its tree, each against a baseline
// measured in the same run (calls of 1 M points, Close included):
//   - 64 M identical points vs 64 M distinct points in random order, both
//     held in memory whole (target: at most 1.5 times as long);
//   - 50 M points in scan-line order (spatially coherent, as LAS files come)
//     with a memory fraction of 0.02, which flushes the tree several times,
//     vs the same points held in memory whole (target: at most 1.2 times as
//     long).
#include <nebuapi/nebuapi.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "build/buffer_budget.h"
#include "bench/bench_timing.h"

namespace {

using Point = qkbase::tXYZPoint<float, qkbase::HNormalRGB>;
using Calls = std::vector<std::vector<Point>>;

constexpr std::size_t kCallPoints = 1'000'000;
constexpr int kRuns = 4;
// Large enough to hold every cloud here whole.
constexpr double kWholeFraction = 0.5;
constexpr double kScanFraction = 0.02;

Point At(float x, float y, float z) { return Point{x, y, z, qkbase::HNormalRGB::FromColour(static_cast<std::uint8_t>(x), 0, 0)}; }

Calls Distinct(std::size_t callCount) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> coordinate(0.0f, 1000.0f);
    Calls calls(callCount, std::vector<Point>(kCallPoints));
    for (std::vector<Point>& call : calls) {
        for (Point& p : call) p = At(coordinate(random), coordinate(random), 0.01f * coordinate(random));
    }
    return calls;
}

// An airborne scan: lines of 2,500 points across the track, every other one
// swept back, each a little further along, over a rolling terrain.
Calls ScanLines(std::size_t callCount) {
    constexpr std::size_t kLinePoints = 2500;
    std::mt19937 random(11);
    std::uniform_real_distribution<float> jitter(-0.02f, 0.02f);
    Calls calls(callCount, std::vector<Point>(kCallPoints));
    std::size_t index = 0;
    for (std::vector<Point>& call : calls) {
        for (Point& p : call) {
            const std::size_t line = index / kLinePoints;
            const std::size_t along = line % 2 == 0 ? index % kLinePoints : kLinePoints - 1 - index % kLinePoints;
            const float x = 0.2f * static_cast<float>(along) + jitter(random);
            const float y = 0.25f * static_cast<float>(line) + jitter(random);
            p = At(x, y, 20.0f * std::sin(0.01f * x) * std::cos(0.013f * y));
            ++index;
        }
    }
    return calls;
}

// Hands the calls over in order, `repeat` times each.
double WriteSeconds(const std::filesystem::path& folder, const Calls& calls, std::size_t repeat, double fraction) {
    const std::wstring path = (folder / "bench.nebu").wstring();
    return nebu::bench::BestSeconds(kRuns, [&] { nebu::bench::EmptyFolder(folder); }, [&] {
        nebuapi::NEBUCloudWriter writer(path, fraction, false);
        for (std::size_t r = 0; r < repeat; ++r) {
            for (const std::vector<Point>& call : calls) {
                if (!writer.AddToPointCloud(call)) std::puts("cloud writer call failed");
            }
        }
        if (!writer.Close()) std::puts("cloud writer close failed");
    });
}

void ReportSlowdown(const char* name, double baselineSeconds, double seconds, double target) {
    const double ratio = seconds / baselineSeconds;
    std::printf("%-58s %6.2f  (%.3f s / %.3f s; target <= %.2f: %s)\n", name, ratio, seconds, baselineSeconds, target,
                ratio <= target ? "met" : "MISSED");
}

}  // namespace

int main() {
    const auto folder = std::filesystem::temp_directory_path() / "nebuapi-cloud-writer-bench";

    double identical = 0;
    double distinct = 0;
    {
        const Calls one(1, std::vector<Point>(kCallPoints, At(12.5f, -3.25f, 100.0f)));
        identical = WriteSeconds(folder, one, 64, kWholeFraction);
    }
    {
        const Calls calls = Distinct(64);
        distinct = WriteSeconds(folder, calls, 1, kWholeFraction);
    }
    ReportSlowdown("cloud writer, 64 M identical / 64 M distinct", distinct, identical, 1.5);

    const Calls scan = ScanLines(50);
    const double budgeted = WriteSeconds(folder, scan, 1, kScanFraction);
    const double whole = WriteSeconds(folder, scan, 1, kWholeFraction);
    std::printf("budget at fraction %.2f: %llu points\n", kScanFraction,
                static_cast<unsigned long long>(nebu::MaxBufferedPoints(kScanFraction)));
    ReportSlowdown("cloud writer, 50 M scan-order points, fraction 0.02 / all in memory", whole, budgeted, 1.2);

    std::filesystem::remove_all(folder);
    return 0;
}
