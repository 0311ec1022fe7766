// The C++ side of the Python benchmark (python_read_write_bench.py): the same
// work done from C++ in the same run, so that the Python figures can be
// given as ratios.
//
//   nebuapi_python_read_write_bench POINTS.pts20 ARCHIVE.nebu RUNS
//
// Loads the raw 20-byte records (untimed), then prints the best of RUNS of
//   write  NEBUCloudWriter(ARCHIVE, 0.25, seeded) taking every point in one
//          AddToPointCloud call, then Close;
//   read   every point of ARCHIVE into one array, block after block, each in
//          stored order, through RequestPoints, opening the reader included;
// as "write SECONDS" and "read SECONDS" lines.
#include <nebuapi/cloud_writer.h>
#include <nebuapi/point.h>
#include <nebuapi/reader.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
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

// Raw records to points, field by field in little-endian order.
bool LoadPoints(const char* path, std::vector<Point>& points) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    const std::streamsize size = in.tellg();
    if (size % 20 != 0) return false;
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return false;
    points.resize(bytes.size() / 20);
    for (std::size_t i = 0; i < points.size(); ++i) {
        const unsigned char* record = bytes.data() + 20 * i;
        std::uint32_t bits[3];
        for (int axis = 0; axis < 3; ++axis) {
            const unsigned char* b = record + 4 * axis;
            bits[axis] = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
        }
        std::memcpy(&points[i].x, &bits[0], 4);
        std::memcpy(&points[i].y, &bits[1], 4);
        std::memcpy(&points[i].z, &bits[2], 4);
        points[i].attribute.red = record[12];
        points[i].attribute.green = record[13];
        points[i].attribute.blue = record[14];
        points[i].attribute.reserved = record[15];
        points[i].attribute.normalU = static_cast<std::int16_t>(static_cast<std::uint16_t>(record[16] | record[17] << 8));
        points[i].attribute.normalV = static_cast<std::int16_t>(static_cast<std::uint16_t>(record[18] | record[19] << 8));
    }
    return true;
}

bool WriteArchive(const std::wstring& path, const std::vector<Point>& points) {
    nebuapi::NEBUCloudWriter writer(path, 0.25, true);
    if (!writer.AddToPointCloud(points)) return false;
    return writer.Close();
}

bool ReadArchive(const std::wstring& path, std::vector<Point>& destination) {
    nebuapi::NEBUReader reader(path, 0);
    const std::vector<nebuapi::BlockInfo> blocks = reader.GetBlockInfo();
    std::vector<std::uint64_t> starts(blocks.size() + 1, 0);
    std::vector<nebuapi::BlockRequest> requests;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        starts[b + 1] = starts[b] + blocks[b].pointCount;
        requests.push_back({blocks[b].blockIndex, static_cast<std::int64_t>(blocks[b].pointCount), 0});
    }
    destination.resize(starts.back());
    return reader.RequestPoints(requests, [&](int block, std::int64_t first, std::int64_t count, Point* points) {
        std::memcpy(destination.data() + starts[static_cast<std::size_t>(block)] + first, points,
                    static_cast<std::size_t>(count) * sizeof(Point));
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s POINTS.pts20 ARCHIVE.nebu RUNS\n", argv[0]);
        return 2;
    }
    std::vector<Point> points;
    if (!LoadPoints(argv[1], points)) {
        std::fprintf(stderr, "%s: not a file of whole 20-byte records\n", argv[1]);
        return 1;
    }
    const std::wstring archive = Widen(argv[2]);
    const int runs = std::max(1, std::atoi(argv[3]));
    const double write = BestSeconds(runs, [&] { return WriteArchive(archive, points); });
    std::vector<Point> read;
    const double readSeconds = BestSeconds(runs, [&] { return ReadArchive(archive, read); });
    if (write < 0 || readSeconds < 0 || read.size() != points.size()) {
        std::fprintf(stderr, "%s: the archive could not be written or read back whole\n", argv[2]);
        return 1;
    }
    std::printf("write %.6f\nread %.6f\n", write, readSeconds);
    return 0;
}
