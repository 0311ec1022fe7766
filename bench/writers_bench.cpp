// The block and cloud writers on 20 million points, each against a baseline
// measured in the same run; every writer's time includes Close with its
// flush of the archive to the disk, and the points are in memory, ready in
// the calls' vectors, before the clock starts:
//   - block writer (AddSpatialBlock of blocks of 65536) vs a plain write of
//     the archive's bytes into a new file followed by a flush to the disk
//     (target: 85%);
//   - cloud writer (AddToPointCloud in calls of 1 M points, in random order,
//     budget large enough to hold them all) vs the block writer on the same
//     points (target: 90%), on the 20 M cloud and on 2.6 M points of terrain
//     on a grid of whole metres (many points share their x and y);
//   - the cloud writer's peak memory with a budget of 4 M points, against
//     the budget plus one call's points plus 10% (Linux: /proc/self/status).
#include <nebuapi/nebuapi.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "build/buffer_budget.h"
#include "bench/bench_timing.h"
#include "bench/process_memory.h"

namespace {

using Point = qkbase::tXYZPoint<float, qkbase::HNormalRGB>;

constexpr std::size_t kPoints = 20'000'000;
constexpr std::size_t kBlockPoints = 65536;
constexpr std::size_t kCallPoints = 1'000'000;
// Best of this many runs each side.
constexpr int kRuns = 5;

// A terrain-like cloud of 20 M points in random order.
std::vector<Point> MakeCloud() {
    std::vector<Point> points(kPoints);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> coordinate(0.0f, 1000.0f);
    for (Point& p : points) {
        p.x = coordinate(random);
        p.y = coordinate(random);
        p.z = 0.01f * coordinate(random);
        p.attribute = qkbase::HNormalRGB::FromColour(static_cast<std::uint8_t>(p.x), 0, 0);
    }
    return points;
}



void WriteWithCloudWriter(const std::wstring& path, const std::vector<Point>& points, double fraction) {
    nebuapi::NEBUCloudWriter writer(path, fraction, false);
    for (std::size_t first = 0; first < points.size(); first += kCallPoints) {
        const std::vector<Point> call(points.begin() + first, points.begin() + std::min(first + kCallPoints, points.size()));
        writer.AddToPointCloud(call);
    }
    if (!writer.Close()) std::puts("cloud writer close failed");
}

// 2.6 M points of terrain in random order: a strip of 1 km tiles, x and y
// in whole metres, z on smooth hills rounded to the metre.
std::vector<Point> MakeTerrain() {
    constexpr std::size_t kTerrainPoints = 2'600'000;
    std::vector<Point> points(kTerrainPoints);
    std::mt19937 random(13);
    std::uniform_int_distribution<int> metre(0, 999);
    std::uniform_int_distribution<int> tile(0, 40);
    for (Point& p : points) {
        const double x = 1000.0 * tile(random) + metre(random);
        const double y = metre(random);
        p.x = static_cast<float>(x);
        p.y = static_cast<float>(y);
        p.z = static_cast<float>(std::round(40.0 * std::sin(x / 310.0) * std::cos(y / 170.0) + 8.0 * std::sin(x / 23.0)));
        p.attribute = qkbase::HNormalRGB::FromColour(static_cast<std::uint8_t>(60 + p.z), 120, 40);
    }
    return points;
}

// The best times of the block writer (blocks of 65536) and of the cloud
// writer (calls of 1 M, everything held in memory) on the same points.
struct WriterTimes {
    double block = 0;
    double cloud = 0;
};

WriterTimes TimeWriters(const std::filesystem::path& folder, const std::vector<Point>& points, int runs) {
    const std::wstring archivePath = (folder / "bench.nebu").wstring();
    WriterTimes times;
    std::vector<std::vector<Point>> blocks;
    times.block = nebu::bench::BestSeconds(
        runs,
        [&] {
            nebu::bench::EmptyFolder(folder);
            blocks.clear();
            for (std::size_t first = 0; first < points.size(); first += kBlockPoints) {
                blocks.emplace_back(points.begin() + first, points.begin() + std::min(first + kBlockPoints, points.size()));
            }
        },
        [&] {
            nebuapi::NEBUBlockWriter writer(archivePath);
            for (std::vector<Point>& b : blocks) writer.AddSpatialBlock(std::move(b));
            if (!writer.Close()) std::puts("block writer close failed");
        });
    blocks.clear();
    std::vector<std::vector<Point>> calls;
    times.cloud = nebu::bench::BestSeconds(
        runs,
        [&] {
            nebu::bench::EmptyFolder(folder);
            calls.clear();
            for (std::size_t first = 0; first < points.size(); first += kCallPoints) {
                calls.emplace_back(points.begin() + first, points.begin() + std::min(first + kCallPoints, points.size()));
            }
        },
        [&] {
            nebuapi::NEBUCloudWriter writer(archivePath, 0.5, false);
            for (const std::vector<Point>& call : calls) writer.AddToPointCloud(call);
            if (!writer.Close()) std::puts("cloud writer close failed");
        });
    return times;
}

std::string FileBytes(const std::filesystem::path& path) {
    std::string bytes(static_cast<std::size_t>(std::filesystem::file_size(path)), '\0');
    std::ifstream(path, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// The baseline of a writer's run: the archive it left, written plainly into
// a new file and flushed to the disk. Returns the time; `bytes` gets the
// archive's size.
double PlainFlushedSecondsOf(const std::filesystem::path& folder, const std::filesystem::path& archive, double& bytes) {
    const std::string image = FileBytes(archive);
    bytes = static_cast<double>(image.size());
    return nebu::bench::PlainWriteSeconds(3, folder, image.data(), image.size(), nebu::bench::PlainFlush::ToDisk);
}

}  // namespace

int main() {
    const std::vector<Point> points = MakeCloud();
    const auto folder = std::filesystem::temp_directory_path() / "nebuapi-writers-bench";
    const std::wstring archivePath = (folder / "bench.nebu").wstring();
    const double bytes = static_cast<double>(kPoints) * sizeof(Point);
    auto clearFolder = [&] { nebu::bench::EmptyFolder(folder); };

    // Peak memory under a budget smaller than the cloud, measured first, while
    // the heap holds nothing but the cloud.
    const std::uint64_t budgetPoints = 4'000'000;
    const double fraction = static_cast<double>(budgetPoints * sizeof(Point) + sizeof(Point) - 1) /
                            static_cast<double>(nebu::SystemPlatform().TotalPhysicalMemory());
    clearFolder();
    const std::uint64_t before = nebu::bench::ProcessMemory("VmRSS:");
    nebu::bench::ResetPeakMemory();
    WriteWithCloudWriter(archivePath, points, fraction);
    const std::uint64_t peak = nebu::bench::ProcessMemory("VmHWM:");
    const double allowed = 1.1 * static_cast<double>((nebu::MaxBufferedPoints(fraction) + kCallPoints) * sizeof(Point));
    // The benchmark's own copy of each call is part of the measured peak.
    const double extra = static_cast<double>(peak - before) - static_cast<double>(kCallPoints * sizeof(Point));
    std::printf("%-34s %9.1f MB of %.1f MB allowed (budget %llu points): %s\n", "cloud writer peak memory", extra / 1e6,
                allowed / 1e6, static_cast<unsigned long long>(nebu::MaxBufferedPoints(fraction)),
                extra <= allowed ? "met" : "MISSED");

    std::vector<std::vector<Point>> blocks;
    const double block = nebu::bench::BestSeconds(
        kRuns,
        [&] {
            clearFolder();
            blocks.clear();
            for (std::size_t first = 0; first < kPoints; first += kBlockPoints) {
                blocks.emplace_back(points.begin() + first, points.begin() + std::min(first + kBlockPoints, kPoints));
            }
        },
        [&] {
            nebuapi::NEBUBlockWriter writer(archivePath);
            for (std::vector<Point>& b : blocks) writer.AddSpatialBlock(std::move(b));
            if (!writer.Close()) std::puts("block writer close failed");
        });
    blocks.clear();
    double blockArchiveBytes = 0;
    const double blockBaseline = PlainFlushedSecondsOf(folder, folder / "bench.nebu", blockArchiveBytes);

    std::vector<std::vector<Point>> calls;
    const double cloud = nebu::bench::BestSeconds(
        kRuns,
        [&] {
            clearFolder();
            calls.clear();
            for (std::size_t first = 0; first < kPoints; first += kCallPoints) {
                calls.emplace_back(points.begin() + first, points.begin() + std::min(first + kCallPoints, kPoints));
            }
        },
        [&] {
            nebuapi::NEBUCloudWriter writer(archivePath, 0.5, false);
            for (const std::vector<Point>& call : calls) writer.AddToPointCloud(call);
            if (!writer.Close()) std::puts("cloud writer close failed");
        });
    calls.clear();
    double cloudArchiveBytes = 0;
    const double cloudBaseline = PlainFlushedSecondsOf(folder, folder / "bench.nebu", cloudArchiveBytes);
    const WriterTimes terrain = TimeWriters(folder, MakeTerrain(), kRuns);

    nebu::bench::ReportThroughput("block writer, blocks of 65536", bytes, block);
    nebu::bench::ReportThroughput("cloud writer, random order", bytes, cloud);
    nebu::bench::ReportThroughput("plain write + flush, block archive", blockArchiveBytes, blockBaseline);
    nebu::bench::ReportThroughput("plain write + flush, cloud archive", cloudArchiveBytes, cloudBaseline);
    nebu::bench::ReportRatio("block writer incl. Close + flush / write + fdatasync", blockBaseline, block, 0.85);
    nebu::bench::ReportRatio("cloud writer / block writer", block, cloud, 0.90);
    std::printf("terrain 2.6 M: block writer %.3f s, cloud writer %.3f s\n", terrain.block, terrain.cloud);
    nebu::bench::ReportRatio("cloud / block writer, terrain 2.6 M", terrain.block, terrain.cloud, 0.90);
    std::printf("cloud writer / plain write + flush: %.2f\n", cloudBaseline / cloud);

    std::filesystem::remove_all(folder);
    return 0;
}
