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
// (Linux: VmHWM of /proc/self/status, reset before the timed part) is its
// own; the runs of the two sides alternate, and the best of 3 counts.
#include <nebuapi/nebuapi.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "archive_points.h"
#include "process_memory.h"
#include "commands.h"
#include "point_source.h"

namespace {

using Point = qkbase::tXYZPoint<float, qkbase::HNormalRGB>;

constexpr std::size_t kPoints = 20'000'000;
constexpr std::size_t kMakeChunk = 1'000'000;
// What the build's parser hands the writer at a time.
constexpr std::size_t kChunkPoints = 1 << 18;
constexpr int kRuns = 3;
// The default of `nebu build --memory`.
constexpr double kMemoryFraction = 0.25;
constexpr double kSlackBytes = 256.0 * 1024 * 1024;

constexpr std::uint16_t kLasHeaderBytes = 227;
constexpr std::uint16_t kLasRecordBytes = 26;
constexpr double kLasScale = 0.001;
constexpr double kLasOffset[3] = {500000.0, 4000000.0, 0.0};

template <class T>
void Store(unsigned char* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

// A terrain of 1 km by 1 km, heights of a few tens of metres, in random
// order: coordinates in metres, colours by height, normals of the surface.
struct TerrainPoint {
    double x, y, z;
    std::uint8_t red, green, blue;
    float nx, ny, nz;
};

class Terrain {
public:
    TerrainPoint Next() {
        TerrainPoint p;
        p.x = coordinate(random);
        p.y = coordinate(random);
        const double sx = std::sin(p.x / 50.0);
        const double cy = std::cos(p.y / 70.0);
        p.z = 20.0 + 15.0 * sx * cy + noise(random);
        const double dzdx = 15.0 / 50.0 * std::cos(p.x / 50.0) * cy;
        const double dzdy = -15.0 / 70.0 * sx * std::sin(p.y / 70.0);
        const double length = std::sqrt(dzdx * dzdx + dzdy * dzdy + 1.0);
        p.nx = static_cast<float>(-dzdx / length);
        p.ny = static_cast<float>(-dzdy / length);
        p.nz = static_cast<float>(1.0 / length);
        const auto shade = static_cast<std::uint8_t>(std::clamp(p.z * 6.0, 0.0, 255.0));
        p.red = shade;
        p.green = static_cast<std::uint8_t>(255 - shade);
        p.blue = static_cast<std::uint8_t>(p.x / 4.0);
        return p;
    }

private:
    std::mt19937 random{7};
    std::uniform_real_distribution<double> coordinate{0.0, 1000.0};
    std::uniform_real_distribution<double> noise{-0.05, 0.05};
};

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The two inputs of the same terrain: LAS in a projected frame (millimetre
// steps), .pts20 in the terrain's own frame.
bool MakeInputs(const std::filesystem::path& las, const std::filesystem::path& pts20) {
    File lasFile(std::fopen(las.string().c_str(), "wb"));
    File ptsFile(std::fopen(pts20.string().c_str(), "wb"));
    if (!lasFile || !ptsFile) return false;
    unsigned char header[kLasHeaderBytes] = {};
    if (std::fwrite(header, 1, sizeof header, lasFile.get()) != sizeof header) return false;

    Terrain terrain;
    std::int32_t min[3] = {INT32_MAX, INT32_MAX, INT32_MAX};
    std::int32_t max[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
    std::vector<unsigned char> records(kMakeChunk * kLasRecordBytes);
    std::vector<Point> points(kMakeChunk);
    for (std::size_t first = 0; first < kPoints; first += kMakeChunk) {
        const std::size_t count = std::min(kMakeChunk, kPoints - first);
        for (std::size_t i = 0; i < count; ++i) {
            const TerrainPoint p = terrain.Next();
            unsigned char* record = records.data() + i * kLasRecordBytes;
            std::memset(record, 0, kLasRecordBytes);
            const double local[3] = {p.x, p.y, p.z};
            for (int axis = 0; axis < 3; ++axis) {
                const auto stored = static_cast<std::int32_t>(std::lround(local[axis] / kLasScale));
                Store(record + 4 * axis, stored);
                min[axis] = std::min(min[axis], stored);
                max[axis] = std::max(max[axis], stored);
            }
            Store<std::uint16_t>(record + 12, static_cast<std::uint16_t>(p.z * 1000.0));
            record[14] = 0x09;  // return 1 of 1
            record[15] = 2;     // ground
            Store<std::uint16_t>(record + 20, static_cast<std::uint16_t>(p.red * 257));
            Store<std::uint16_t>(record + 22, static_cast<std::uint16_t>(p.green * 257));
            Store<std::uint16_t>(record + 24, static_cast<std::uint16_t>(p.blue * 257));

            Point& point = points[i];
            point = Point{static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z),
                          qkbase::HNormalRGB::FromColour(p.red, p.green, p.blue)};
            point.attribute.SetNormal(p.nx, p.ny, p.nz);
        }
        if (std::fwrite(records.data(), kLasRecordBytes, count, lasFile.get()) != count ||
            std::fwrite(points.data(), sizeof(Point), count, ptsFile.get()) != count) {
            return false;
        }
    }

    std::memcpy(header, "LASF", 4);
    header[24] = 1;  // version 1.2
    header[25] = 2;
    std::memcpy(header + 26, "nebuapi bench", 13);
    std::memcpy(header + 58, "tool_build_bench", 16);
    Store<std::uint16_t>(header + 94, kLasHeaderBytes);
    Store<std::uint32_t>(header + 96, kLasHeaderBytes);
    header[104] = 2;
    Store<std::uint16_t>(header + 105, kLasRecordBytes);
    Store<std::uint32_t>(header + 107, static_cast<std::uint32_t>(kPoints));
    Store<std::uint32_t>(header + 111, static_cast<std::uint32_t>(kPoints));
    for (int axis = 0; axis < 3; ++axis) {
        Store(header + 131 + 8 * axis, kLasScale);
        Store(header + 155 + 8 * axis, kLasOffset[axis]);
        Store(header + 179 + 16 * axis, max[axis] * kLasScale + kLasOffset[axis]);
        Store(header + 187 + 16 * axis, min[axis] * kLasScale + kLasOffset[axis]);
    }
    return std::fseek(lasFile.get(), 0, SEEK_SET) == 0 &&
           std::fwrite(header, 1, sizeof header, lasFile.get()) == sizeof header &&
           std::fclose(lasFile.release()) == 0 && std::fclose(ptsFile.release()) == 0;
}

// The points the build hands the writer, read with the tool's own reader
// and shifted by the origin the build picks (whole units below the header's
// box, else below the first point), in its chunks.
std::vector<std::vector<Point>> BuildChunks(const std::string& input) {
    std::unique_ptr<nebutool::PointSource> source = nebutool::OpenPointSource(input);
    std::vector<std::vector<Point>> chunks;
    std::vector<nebutool::SourcePoint> points;
    nebutool::Origin origin;
    bool originKnown = false;
    if (const auto& bounds = source->Info().bounds) {
        origin = {std::floor(bounds->minX), std::floor(bounds->minY), std::floor(bounds->minZ)};
        originKnown = true;
    }
    for (;;) {
        points.clear();
        if (source->Read(points, kChunkPoints) == 0) break;
        if (!originKnown) {
            origin = {std::floor(points[0].x), std::floor(points[0].y), std::floor(points[0].z)};
            originKnown = true;
        }
        std::vector<Point>& chunk = chunks.emplace_back();
        chunk.reserve(points.size());
        for (const nebutool::SourcePoint& point : points) chunk.push_back(nebutool::ToArchivePoint(point, origin));
    }
    return chunks;
}


struct RunResult {
    bool ok = false;
    double seconds = 0;
    std::uint64_t residentBefore = 0;  // at the start of the timed part
    std::uint64_t peak = 0;            // during it
    std::uint64_t archiveBytes = 0;
};

// Runs `prepare` then the timed `work` in a forked child and brings back
// its time and memory.
RunResult InChild(const std::function<void()>& prepare, const std::function<bool()>& work,
                  const std::filesystem::path& archive) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return {};
    const pid_t child = ::fork();
    if (child < 0) return {};
    if (child == 0) {
        ::close(pipeEnds[0]);
        RunResult result;
        prepare();
        result.residentBefore = nebu::bench::ProcessMemory("VmRSS:");
        nebu::bench::ResetPeakMemory();
        const auto start = std::chrono::steady_clock::now();
        result.ok = work();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        result.seconds = elapsed.count();
        result.peak = nebu::bench::ProcessMemory("VmHWM:");
        std::error_code error;
        result.archiveBytes = std::filesystem::file_size(archive, error);
        const bool sent = ::write(pipeEnds[1], &result, sizeof result) == static_cast<ssize_t>(sizeof result);
        ::_exit(sent ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    RunResult result;
    const bool received = ::read(pipeEnds[0], &result, sizeof result) == static_cast<ssize_t>(sizeof result);
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!received || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return result;
}

struct Side {
    const char* name;
    double bestSeconds = 1e300;
    std::uint64_t peak = 0;            // of the best run
    std::uint64_t residentBefore = 0;  // of the best run
    std::uint64_t archiveBytes = 0;
    bool ok = true;

    void Take(const RunResult& run) {
        if (!run.ok) {
            ok = false;
            return;
        }
        if (run.seconds < bestSeconds) {
            bestSeconds = run.seconds;
            peak = run.peak;
            residentBefore = run.residentBefore;
            archiveBytes = run.archiveBytes;
        }
    }
};

void Report(const Side& side) {
    if (!side.ok) {
        std::printf("%-28s FAILED\n", side.name);
        return;
    }
    std::printf("%-28s %7.3f s %6.2f M points/s, peak %7.1f MB (%.1f MB before), archive %.1f MB\n", side.name,
                side.bestSeconds, static_cast<double>(kPoints) / side.bestSeconds / 1e6, side.peak / 1e6,
                side.residentBefore / 1e6, side.archiveBytes / 1e6);
}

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
    if (!MakeInputs(formats[0].input, formats[1].input)) {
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
                        chunks = BuildChunks(format.input.string());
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
    std::printf("%zu points, chunks of %zu, best of %d runs each, memory fraction %.2f\n", kPoints, kChunkPoints, kRuns,
                kMemoryFraction);
    std::printf("writer budget %.1f MB (%.0f points) + 256 MiB = %.1f MB allowed\n", budgetBytes / 1e6,
                budgetBytes / sizeof(Point), allowed / 1e6);
    bool allRan = true;
    for (const Format& format : formats) {
        std::printf("-- %s (%.1f MB)\n", format.name, std::filesystem::file_size(format.input) / 1e6);
        Report(format.build);
        Report(format.writer);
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
