// `nebu build` (nebutool::RunBuild, cloud writer, default options) on binary
// inputs of 20 million points, against the cloud writer fed the same points
// from memory, in the chunks the build hands it (1 << 18 points), with Close:
//   - a LAS 1.2 file of point format 2 (26-byte records, colours) and a
//     .pts20 file (the library's 20-byte records, colours and normals);
//   - the build's rate against the writer's (target: 0.8, so that parsing
//     the input is not what holds the build back);
//   - the build's peak memory against the writer's budget (its share of
//     physical memory, at most 8 GiB of points) plus 256 MiB.
// Each run is a forked child of a parent that holds no points, so its peak
// is its own; the runs of the two sides alternate, and the best of 3 counts.
#include <nebuapi/nebuapi.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "build_chunks.h"
#include "commands.h"
#include "forked_run.h"
#include "terrain_inputs.h"

namespace {

using Point = qkbase::tXYZPoint<float, qkbase::HNormalRGB>;
using nebu::bench::InChild;
using nebu::bench::Side;

constexpr std::size_t kPoints = 20'000'000;
// What the build's parser hands the writer at a time.
constexpr std::size_t kChunkPoints = 1 << 18;
constexpr int kRuns = 3;
// The default of `nebu build --memory`.
const double kMemoryFraction = nebutool::BuildOptions{}.memoryFraction;
constexpr double kSlackBytes = 256.0 * 1024 * 1024;

const char* Verdict(bool met) { return met ? "MET" : "MISSED"; }

}  // namespace

int main() {
    const auto folder = std::filesystem::temp_directory_path() / ("nebuapi-tool-build-bench-" + std::to_string(::getpid()));
    const auto inputs = folder / "inputs";
    const auto outputs = folder / "outputs";
    std::filesystem::create_directories(inputs);
    const std::filesystem::path archive = outputs / "bench.nebu";

    struct Format {
        const char* name;
        std::filesystem::path input;
        Side build;
        Side writer;
    };
    Format formats[] = {{"LAS 1.2 format 2", inputs / "terrain.las", {"nebu build"}, {"cloud writer"}},
                        {".pts20", inputs / "terrain.pts20", {"nebu build"}, {"cloud writer"}}};
    if (!nebu::bench::MakeTerrainInputs(formats[0].input, formats[1].input, kPoints)) {
        std::puts("cannot write the inputs");
        std::filesystem::remove_all(folder);
        return 1;
    }

    const auto emptyOutputs = [&] {
        std::filesystem::remove_all(outputs);
        std::filesystem::create_directories(outputs);
    };
    for (int run = 0; run < kRuns; ++run) {
        for (Format& format : formats) {
            nebutool::BuildOptions options;
            options.inputs = {format.input.string()};
            options.output = archive.string();
            const auto build = [&] {
                return InChild(emptyOutputs, [&] { return nebutool::RunBuild(options) == 0; }, archive);
            };
            const auto write = [&] {
                std::vector<std::vector<Point>> chunks;
                return InChild(
                    [&] {
                        emptyOutputs();
                        chunks = nebu::bench::BuildChunks(format.input.string(), kChunkPoints);
                    },
                    [&] {
                        nebuapi::NEBUCloudWriter writer(archive.wstring(), kMemoryFraction, false);
                        for (const std::vector<Point>& chunk : chunks) {
                            if (!writer.AddToPointCloud(chunk)) return false;
                        }
                        return writer.Close();
                    },
                    archive);
            };
            // The side that runs first alternates from run to run.
            if (run % 2 == 0) {
                format.build.Take(build());
                format.writer.Take(write());
            } else {
                format.writer.Take(write());
                format.build.Take(build());
            }
        }
    }

    const double physical = static_cast<double>(::sysconf(_SC_PHYS_PAGES)) * static_cast<double>(::sysconf(_SC_PAGESIZE));
    const double budgetBytes =
        std::floor(std::min(physical * kMemoryFraction, 8.0 * 1024 * 1024 * 1024) / sizeof(Point)) * sizeof(Point);
    const double allowed = budgetBytes + kSlackBytes;
    std::printf("%zu points, chunks of %zu, best of %d runs each, memory fraction %.3f\n", kPoints, kChunkPoints, kRuns,
                kMemoryFraction);
    std::printf("writer budget %.1f MB (%.0f points) + 256 MiB = %.1f MB allowed\n", budgetBytes / 1e6,
                budgetBytes / sizeof(Point), allowed / 1e6);
    bool allRan = true;
    for (const Format& format : formats) {
        std::printf("-- %s (%.1f MB)\n", format.name, std::filesystem::file_size(format.input) / 1e6);
        nebu::bench::ReportSide(format.build, kPoints);
        nebu::bench::ReportSide(format.writer, kPoints);
        if (!format.build.ok || !format.writer.ok) {
            allRan = false;
            continue;
        }
        const double ratio = format.writer.bestSeconds / format.build.bestSeconds;
        std::printf("%-28s %7.2f  (target >= 0.80: %s)\n", "build rate / writer rate", ratio, Verdict(ratio >= 0.8));
        const double peak = static_cast<double>(format.build.peak);
        std::printf("%-28s %7.1f MB of %.1f MB allowed: %s\n", "build peak memory", peak / 1e6, allowed / 1e6,
                    Verdict(peak <= allowed));
        const double writerOwn = static_cast<double>(format.writer.peak - format.writer.residentBefore);
        std::printf("%-28s %7.1f MB above the %.1f MB of points it was fed\n", "writer peak memory", writerOwn / 1e6,
                    format.writer.residentBefore / 1e6);
    }
    std::filesystem::remove_all(folder);
    return allRan ? 0 : 1;
}
