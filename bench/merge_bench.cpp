// Merging archives against copying the same parts with `cp`, in the same run:
// bytes per second of the merge (its flush to the disk included) over those
// of `cp` of the parts into an empty folder followed by `sync` of the copies,
// which puts them on the disk as the merge does. The parts are in the page
// cache for both. Best of N runs each.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nebuapi/nebuapi.h>

#include "bench/bench_timing.h"

namespace {

constexpr int kParts = 8;
constexpr std::size_t kBlocksPerPart = 25;
constexpr std::size_t kBlockPoints = 65536;  // 25 blocks of 64 Ki points: 31 MiB of points a part
constexpr int kRuns = 5;

std::vector<qkbase::tXYZPoint<float, qkbase::HNormalRGB>> BlockPoints(std::size_t block) {
    std::vector<qkbase::tXYZPoint<float, qkbase::HNormalRGB>> points(kBlockPoints);
    for (std::size_t i = 0; i < points.size(); ++i) {
        const float f = static_cast<float>(i);
        points[i].x = f;
        points[i].y = static_cast<float>(block);
        points[i].z = 0.5f * f;
    }
    return points;
}

std::string Quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

}  // namespace

int main() {
    const std::filesystem::path root = std::filesystem::temp_directory_path() / "nebuapi-merge-bench";
    nebu::bench::EmptyFolder(root / "parts");
    std::vector<std::wstring> parts;
    std::string partList;
    std::uint64_t bytes = 0;
    for (int p = 0; p < kParts; ++p) {
        const std::filesystem::path part = root / "parts" / ("part" + std::to_string(p) + ".nebu");
        nebuapi::NEBUBlockWriter writer(part.wstring());
        for (std::size_t b = 0; b < kBlocksPerPart; ++b) writer.AddSpatialBlock(BlockPoints(p * kBlocksPerPart + b));
        if (!writer.Close()) {
            std::puts("writing a part failed");
            return 1;
        }
        parts.push_back(part.wstring());
        partList += " " + Quoted(part);
        bytes += std::filesystem::file_size(part);
    }
    std::printf("%d parts, %.1f MB in all\n", kParts, static_cast<double>(bytes) / 1e6);

    const std::filesystem::path copies = root / "copies";
    const std::string copyCommand = "cp" + partList + " " + Quoted(copies) + " && sync " + Quoted(copies) + "/*";
    const double copySeconds = nebu::bench::BestSeconds(kRuns, [&] { nebu::bench::EmptyFolder(copies); }, [&] {
        if (std::system(copyCommand.c_str()) != 0) std::puts("cp failed");
    });
    const std::filesystem::path merged = root / "merged";
    const double mergeSeconds = nebu::bench::BestSeconds(kRuns, [&] { nebu::bench::EmptyFolder(merged); }, [&] {
        std::wstring whyNot;
        if (!nebuapi::MergeArchives(parts, (merged / "all.nebu").wstring(), &whyNot)) std::puts("merge failed");
    });

    nebu::bench::ReportThroughput("cp of the parts, then sync", static_cast<double>(bytes), copySeconds);
    nebu::bench::ReportThroughput("MergeArchives", static_cast<double>(bytes), mergeSeconds);
    nebu::bench::ReportRatio("merge / cp bytes per second", copySeconds, mergeSeconds, 0.9);
    std::filesystem::remove_all(root);
    return 0;
}
