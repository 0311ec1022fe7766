// The scan stream writer on 20 million points in random order, handed over
// in calls of 1 M points, against baselines measured in the same run:
//   - its rate, Close included, with a callback that files every rank in a
//     table as a host laying out data of its own would, vs the cloud
//     writer's on the same calls (unseeded shuffle, a budget that holds them
//     all, as the scan stream writer's does) (target: 0.8);
//   - its peak memory with a budget of 4 M points, against the budget plus
//     one call's points at 28 bytes a ranked point, plus 10% (Linux:
//     /proc/self/status). The exported writer's budget is all of memory, so
//     this runs its implementation with a smaller share.
#include <nebuapi/nebuapi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "build/buffer_budget.h"
#include "build/nebu_scanstream_impl.h"
#include "bench/bench_timing.h"
#include "bench/process_memory.h"

namespace {

using Point = qkbase::tXYZPoint<float, qkbase::HNormalRGB>;
using Ranks = std::vector<std::int64_t>;

constexpr std::size_t kPoints = 20'000'000;
constexpr std::size_t kCallPoints = 1'000'000;
// Timed runs of each writer, best taken.
constexpr int kRuns = 5;

// A terrain-like cloud in random order, cut into the calls that hand it over.
std::vector<std::vector<Point>> MakeCalls() {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> coordinate(0.0f, 1000.0f);
    std::vector<std::vector<Point>> calls(kPoints / kCallPoints, std::vector<Point>(kCallPoints));
    for (std::vector<Point>& call : calls) {
        for (Point& p : call) {
            p.x = coordinate(random);
            p.y = coordinate(random);
            p.z = 0.01f * coordinate(random);
            p.attribute = qkbase::HNormalRGB::FromColour(static_cast<std::uint8_t>(p.x), 0, 0);
        }
    }
    return calls;
}



// The host's side: where in the archive each streamed point went.
struct Layout {
    std::vector<std::int64_t> archiveOrder = std::vector<std::int64_t>(kPoints);
    std::size_t filled = 0;

    void Start() { filled = 0; }
    nebuapi::NEBUScanStreamWriter::BlockCallback Callback() {
        return [this](int, const Ranks& ranks) {
            for (const std::int64_t rank : ranks) archiveOrder[filled++] = rank;
        };
    }
    void Check(const char* writer) const {
        if (filled != kPoints) std::printf("%s reported %zu of %zu points\n", writer, filled, kPoints);
    }
};

template <class Writer>
void Stream(Writer& writer, const std::vector<std::vector<Point>>& calls, const char* name) {
    for (const std::vector<Point>& call : calls) {
        if (!writer.AddToPointCloud(call)) std::printf("%s refused a call\n", name);
    }
    if (!writer.Close()) std::printf("%s close failed\n", name);
}

}  // namespace

int main() {
    const std::vector<std::vector<Point>> calls = MakeCalls();
    const auto folder = std::filesystem::temp_directory_path() / "nebuapi-scan-stream-bench";
    const std::wstring archivePath = (folder / "bench.nebu").wstring();
    const double bytes = static_cast<double>(kPoints) * sizeof(Point);
    auto clearFolder = [&] { nebu::bench::EmptyFolder(folder); };
    Layout layout;

    // Peak memory under a budget smaller than the cloud, measured first, while
    // the heap holds nothing but the cloud and the host's table.
    const std::uint64_t budgetPoints = 4'000'000;
    const double fraction = static_cast<double>(budgetPoints * sizeof(Point) + sizeof(Point) - 1) /
                            static_cast<double>(nebu::SystemPlatform().TotalPhysicalMemory());
    clearFolder();
    const std::uint64_t before = nebu::bench::ProcessMemory("VmRSS:");
    nebu::bench::ResetPeakMemory();
    {
        layout.Start();
        nebuapi::nebu_scanstream_impl writer(archivePath, layout.Callback(), fraction);
        Stream(writer, calls, "scan stream writer (4 M point budget)");
        layout.Check("scan stream writer (4 M point budget)");
    }
    const std::uint64_t peak = nebu::bench::ProcessMemory("VmHWM:");
    const double allowed =
        1.1 * static_cast<double>((nebu::MaxBufferedPoints(fraction) + kCallPoints) * sizeof(nebu::RankedPoint));
    const double extra = static_cast<double>(peak - before);
    std::printf("%-34s %9.1f MB of %.1f MB allowed (budget %llu points): %s\n", "scan stream writer peak memory",
                extra / 1e6, allowed / 1e6, static_cast<unsigned long long>(nebu::MaxBufferedPoints(fraction)),
                extra <= allowed ? "met" : "MISSED");

    // The two writers take turns, run by run, so that a change in the
    // machine's load while the bench runs falls on both alike.
    double cloud = 1e300;
    double scanStream = 1e300;
    for (int run = 0; run < kRuns; ++run) {
        cloud = std::min(cloud, nebu::bench::BestSeconds(1, clearFolder, [&] {
            nebuapi::NEBUCloudWriter writer(archivePath, 0.5, false);
            Stream(writer, calls, "cloud writer");
        }));
        scanStream = std::min(scanStream, nebu::bench::BestSeconds(
                                              1,
                                              [&] {
                                                  clearFolder();
                                                  layout.Start();
                                              },
                                              [&] {
                                                  nebuapi::NEBUScanStreamWriter writer(archivePath, layout.Callback());
                                                  Stream(writer, calls, "scan stream writer");
                                              }));
    }
    layout.Check("scan stream writer");

    nebu::bench::ReportThroughput("cloud writer, random order", bytes, cloud);
    nebu::bench::ReportThroughput("scan stream writer, random order", bytes, scanStream);
    nebu::bench::ReportRatio("scan stream writer / cloud writer", cloud, scanStream, 0.80);

    std::filesystem::remove_all(folder);
    return 0;
}
