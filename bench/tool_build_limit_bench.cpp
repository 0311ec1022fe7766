// `nebu build` of a 50 M-point LAS (1.3 GB, point format 2) with default
// options, against what the machine does with the same bytes one step after
// the other: the LAS read from the page cache to nowhere (as cat to
// /dev/null), then the archive's bytes written into a new file and flushed
// to the disk. A build that reads while it writes can come close to that
// sum or beat it (target: 0.8 of its speed). Also the build's peak memory,
// against 864 MB (0.4 of a peer's 2.16 GB on the same file). Beside them,
// the cloud writer fed the same points from memory in the build's chunks,
// with the build's memory fraction, which bounds the build from below: the
// build's time over the writer's shows what reading the input adds.
// An argument F adds `nebu build --memory F` as a side of its own, for the
// default's speed and memory to be weighed against another fraction's.
// Each run is a forked child of a parent that holds no points; the sides
// take turns, the build first, and the best of 5 counts.
#include <nebuapi/nebuapi.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "build_chunks.h"
#include "commands.h"
#include "forked_run.h"
#include "terrain_inputs.h"

namespace {

using nebu::bench::InChild;
using nebu::bench::Side;

constexpr std::size_t kPoints = 50'000'000;
constexpr int kRuns = 5;
constexpr double kRatioTarget = 0.8;
constexpr double kPeakTargetBytes = 864e6;
constexpr std::size_t kCatBytes = std::size_t{1} << 20;
// What the build's parser hands the writer at a time.
constexpr std::size_t kChunkPoints = 1 << 18;

// Reads the whole file through one reused buffer, as cat does.
bool Cat(const std::filesystem::path& path) {
    const int file = ::open(path.c_str(), O_RDONLY);
    if (file < 0) return false;
    std::vector<char> buffer(kCatBytes);
    ssize_t got = 0;
    while ((got = ::read(file, buffer.data(), buffer.size())) > 0) {
    }
    ::close(file);
    return got == 0;
}

std::vector<char> Contents(const std::filesystem::path& path) {
    std::vector<char> bytes;
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) return bytes;
    bytes.resize(size);
    const int file = ::open(path.c_str(), O_RDONLY);
    if (file < 0) return {};
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t got = ::read(file, bytes.data() + at, bytes.size() - at);
        if (got <= 0) break;
        at += static_cast<std::size_t>(got);
    }
    ::close(file);
    if (at != bytes.size()) bytes.clear();
    return bytes;
}

// Writes the bytes into a new file and flushes them to the disk.
bool WriteAndFlush(const std::filesystem::path& path, const std::vector<char>& bytes) {
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (file < 0) return false;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t put = ::write(file, bytes.data() + at, bytes.size() - at);
        if (put <= 0) break;
        at += static_cast<std::size_t>(put);
    }
    const bool flushed = at == bytes.size() && ::fdatasync(file) == 0;
    return ::close(file) == 0 && flushed;
}

// How a run of the cloud writer split its time: its adding calls, then
// Close. Kept in memory the forked child shares with the parent.
struct WriterSplit {
    double callSeconds = 0;
    double closeSeconds = 0;
};

WriterSplit* SharedSplit() {
    void* page = ::mmap(nullptr, sizeof(WriterSplit), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return page == MAP_FAILED ? nullptr : new (page) WriterSplit;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void EmptyFolder(const std::filesystem::path& folder) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
}

}  // namespace

int main(int argc, char** argv) {
    const auto folder =
        std::filesystem::temp_directory_path() / ("nebuapi-tool-build-limit-bench-" + std::to_string(::getpid()));
    const auto input = folder / "terrain.las";
    const auto outputs = folder / "outputs";
    const auto plain = folder / "plain";
    std::filesystem::create_directories(folder);
    const std::filesystem::path archive = outputs / "bench.nebu";
    if (!nebu::bench::MakeTerrainInputs(input, {}, kPoints)) {
        std::puts("cannot write the input");
        std::filesystem::remove_all(folder);
        return 1;
    }

    Side build{"nebu build"};
    Side machine{"cat + write + fdatasync"};
    Side writer{"cloud writer from memory"};
    nebutool::BuildOptions options;
    options.inputs = {input.string()};
    options.output = archive.string();
    const auto runBuildWith = [&](const nebutool::BuildOptions& given) {
        return InChild([&] { EmptyFolder(outputs); }, [&] { return nebutool::RunBuild(given) == 0; }, archive);
    };
    const auto runBuild = [&] { return runBuildWith(options); };
    nebutool::BuildOptions other = options;
    std::string otherName;
    if (argc > 1) {
        other.memoryFraction = std::stod(argv[1]);
        otherName = "nebu build --memory " + std::string(argv[1]);
    }
    Side otherBuild{otherName.c_str()};
    // The archive's bytes are those the last build left.
    const auto runMachine = [&] {
        std::vector<char> bytes;
        return InChild(
            [&] {
                bytes = Contents(archive);
                EmptyFolder(plain);
            },
            [&] {
                return !bytes.empty() && Cat(input) && WriteAndFlush(plain / "plain.bin", bytes);
            },
            plain / "plain.bin");
    };
    WriterSplit* const split = SharedSplit();
    if (split == nullptr) {
        std::puts("cannot map the shared page");
        std::filesystem::remove_all(folder);
        return 1;
    }
    WriterSplit bestSplit;
    const auto runWriter = [&] {
        std::vector<std::vector<nebutool::ArchivePoint>> chunks;
        const nebu::bench::RunResult result = InChild(
            [&] {
                EmptyFolder(outputs);
                chunks = nebu::bench::BuildChunks(input.string(), kChunkPoints);
            },
            [&] {
                const auto start = std::chrono::steady_clock::now();
                nebuapi::NEBUCloudWriter cloud(archive.wstring(), options.memoryFraction, false);
                for (const std::vector<nebutool::ArchivePoint>& chunk : chunks) {
                    if (!cloud.AddToPointCloud(chunk)) return false;
                }
                split->callSeconds = SecondsSince(start);
                const auto closing = std::chrono::steady_clock::now();
                const bool closed = cloud.Close();
                split->closeSeconds = SecondsSince(closing);
                return closed;
            },
            archive);
        if (result.ok && result.seconds < writer.bestSeconds) bestSplit = *split;
        return result;
    };
    for (int run = 0; run < kRuns; ++run) {
        if (run % 2 == 0) {
            build.Take(runBuild());
            machine.Take(runMachine());
            writer.Take(runWriter());
            if (argc > 1) otherBuild.Take(runBuildWith(other));
        } else {
            if (argc > 1) otherBuild.Take(runBuildWith(other));
            writer.Take(runWriter());
            machine.Take(runMachine());
            build.Take(runBuild());
        }
    }

    std::printf("%zu points, LAS %.1f MB, best of %d runs each, memory fraction %.3f\n", kPoints,
                std::filesystem::file_size(input) / 1e6, kRuns, options.memoryFraction);
    nebu::bench::ReportSide(build, kPoints);
    nebu::bench::ReportSide(machine, kPoints);
    nebu::bench::ReportSide(writer, kPoints);
    if (argc > 1) nebu::bench::ReportSide(otherBuild, kPoints);
    std::filesystem::remove_all(folder);
    if (!build.ok || !machine.ok || !writer.ok || !otherBuild.ok) return 1;
    if (build.archiveBytes != machine.archiveBytes) {
        std::puts("the plain write did not write the archive's bytes");
        return 1;
    }
    const double ratio = machine.bestSeconds / build.bestSeconds;
    std::printf("(cat + write + fdatasync) / nebu build: %.2f (target >= %.1f: %s)\n", ratio, kRatioTarget,
                ratio >= kRatioTarget ? "met" : "MISSED");
    std::printf("nebu build peak memory, 50 M: %.0f MB (target <= %.0f MB: %s)\n", build.peak / 1e6,
                kPeakTargetBytes / 1e6, build.peak <= kPeakTargetBytes ? "met" : "MISSED");
    std::printf("nebu build / cloud writer from memory: %.2f (the writer's time over the build's)\n",
                writer.bestSeconds / build.bestSeconds);
    std::printf("cloud writer from memory, its best run: calls %.3f s, Close %.3f s (the points after the last "
                "budgeted flush are written at Close, the archive's gaps taken out (or, where the file system cannot, the "
                "level files copied in) and the archive flushed)\n",
                bestSplit.callSeconds, bestSplit.closeSeconds);
    std::printf("cloud writer's own peak memory: %.0f MB above the %.0f MB of points it was fed\n",
                (writer.peak - writer.residentBefore) / 1e6, writer.residentBefore / 1e6);
    if (argc > 1) {
        std::printf("nebu build / %s: %.2f (its time over the default's), peak %.0f MB against %.0f MB\n", otherName.c_str(),
                    otherBuild.bestSeconds / build.bestSeconds, otherBuild.peak / 1e6, build.peak / 1e6);
    }
    return 0;
}
