// The C++ side of the Python benchmark (python_read_write_bench.py): the same
// work done from C++ in the same run, so that the Python figures can be
// given as ratios.
//
//   nebuapi_python_read_write_bench POINTS.pts20 ARCHIVE.nebu RUNS
//
// Loads the raw 20-byte records (untimed), then prints the best of RUNS of
//   write  NEBUCloudWriter(ARCHIVE, 0.25, seeded) taking every point in one
//          AddToPointCloud call, then Close;
//   read   every point of ARCHIVE into a new array, block after block, each in
//          stored order, through RequestPoints, opening the reader included;
//   first  opening the reader to the end of level 0 of a request for every
//          point;
// as "write SECONDS", "read SECONDS" and "first SECONDS" lines.
#include <nebuapi/cloud_writer.h>
#include <nebuapi/point.h>
#include <nebuapi/reader.h>

#include "tests/support/point_records.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Point = qkbase::tXYZPoint<float, qkbase::HNormalRGB>;

std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

double BestSeconds(int runs, const std::function<bool()>& work) {
    double best = 1e300;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        if (!work()) return -1;
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count());
    }
    return best;
}

bool WriteArchive(const std::wstring& path, const std::vector<Point>& points) {
    nebuapi::NEBUCloudWriter writer(path, 0.25, true);
    if (!writer.AddToPointCloud(points)) return false;
    return writer.Close();
}

bool ReadArchive(const std::wstring& path, std::unique_ptr<Point[]>& destination, std::uint64_t& count) {
    nebuapi::NEBUReader reader(path, 0);
    const std::vector<nebuapi::BlockInfo> blocks = reader.GetBlockInfo();
    std::vector<std::uint64_t> starts(blocks.size() + 1, 0);
    std::vector<nebuapi::BlockRequest> requests;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        starts[b + 1] = starts[b] + blocks[b].pointCount;
        requests.push_back({blocks[b].blockIndex, static_cast<std::int64_t>(blocks[b].pointCount), 0});
    }
    // A new array each time, as Python's read returns one: its pages are
    // the system's to find on the first write, as NumPy's are.
    destination.reset(new Point[starts.back()]);
    count = starts.back();
    return reader.RequestPoints(requests, [&](int block, std::int64_t first, std::int64_t count, Point* points) {
        std::memcpy(destination.get() + starts[static_cast<std::size_t>(block)] + first, points,
                    static_cast<std::size_t>(count) * sizeof(Point));
    });
}

// Seconds from opening the reader to the end of the first level of a
// request for every point, which is then cancelled.
double FirstLevelSeconds(const std::wstring& path) {
    const auto start = std::chrono::steady_clock::now();
    double seconds = -1;
    nebuapi::NEBUReader reader(path, 0);
    std::vector<nebuapi::BlockRequest> requests;
    for (const nebuapi::BlockInfo& block : reader.GetBlockInfo()) {
        requests.push_back({block.blockIndex, static_cast<std::int64_t>(block.pointCount), 0});
    }
    reader.RequestPoints(requests, [](int, std::int64_t, std::int64_t, Point*) {}, {}, [&](unsigned level) {
        if (level != 0) return;
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        reader.CancelRequests();
    });
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s POINTS.pts20 ARCHIVE.nebu RUNS\n", argv[0]);
        return 2;
    }
    std::vector<Point> points;
    if (!nebu::test::ReadPointRecords(argv[1], points)) {
        std::fprintf(stderr, "%s: not a file of whole 20-byte records\n", argv[1]);
        return 1;
    }
    const std::wstring archive = Widen(argv[2]);
    const int runs = std::max(1, std::atoi(argv[3]));
    const double write = BestSeconds(runs, [&] { return WriteArchive(archive, points); });
    std::unique_ptr<Point[]> read;
    std::uint64_t readCount = 0;
    const double readSeconds = BestSeconds(runs, [&] { return ReadArchive(archive, read, readCount); });
    if (write < 0 || readSeconds < 0 || readCount != points.size()) {
        std::fprintf(stderr, "%s: the archive could not be written or read back whole\n", argv[2]);
        return 1;
    }
    double first = 1e300;
    for (int run = 0; run < runs; ++run) first = std::min(first, FirstLevelSeconds(archive));
    std::printf("write %.6f\nread %.6f\nfirst %.6f\n", write, readSeconds, first);
    return 0;
}
