// The writer engine writing 20 million points in blocks of 65536 (WriteBlock
// for every block, then Close), against writing the same bytes once with the
// file layer's plain write. The engine writes every point twice (level files,
// then the archive), so half the plain throughput is its ceiling.
#include <cstdio>
#include <filesystem>
#include <vector>

#include "bench/bench_timing.h"
#include "writer/nebu_file_writer.h"

namespace {

using nebu::Point;

constexpr std::uint32_t kPoints = 20'000'000;
constexpr std::uint32_t kBlockPoints = 65536;

std::vector<Point> MakeCloud() {
    std::vector<Point> points(kPoints);
    for (std::uint32_t i = 0; i < kPoints; ++i) {
        points[i].x = static_cast<float>(i % 1000);
        points[i].y = static_cast<float>(i / 1000 % 1000);
        points[i].z = static_cast<float>(i / 1000000);
        points[i].attribute = qkbase::HNormalRGB::FromColour(static_cast<std::uint8_t>(i), 0, 0);
    }
    return points;
}

}  // namespace

int main() {
    const std::vector<Point> points = MakeCloud();
    const auto folder = std::filesystem::temp_directory_path() / "nebuapi-writer-bench";
    const std::wstring archivePath = (folder / "bench.nebu").wstring();
    const double bytes = static_cast<double>(kPoints) * sizeof(Point);

    // Every run starts from an empty folder.
    auto clearFolder = [&] { nebu::bench::EmptyFolder(folder); };
    const double plain = nebu::bench::PlainWriteSeconds(5, folder, points.data(), static_cast<std::uint64_t>(bytes));
    const double engine = nebu::bench::BestSeconds(5, clearFolder, [&] {
        nebu::NEBUFileWriterV2 writer;
        if (!writer.Open(archivePath)) std::puts("open failed");
        for (std::uint32_t first = 0, block = 0; first < kPoints; first += kBlockPoints, ++block) {
            const std::uint32_t count = std::min(kBlockPoints, kPoints - first);
            if (!writer.WriteBlock(block, points.data() + first, count, 0)) std::puts("write failed");
        }
        if (!writer.Close()) std::puts("close failed");
    });

    nebu::bench::ReportThroughput("plain write of the points", bytes, plain);
    nebu::bench::ReportThroughput("engine WriteBlock + Close", bytes, engine);
    nebu::bench::ReportRatio("engine / plain throughput", plain, engine, 0.40);
    std::filesystem::remove_all(folder);
    return 0;
}
