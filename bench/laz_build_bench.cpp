// `nebu build` (nebutool::RunBuild, cloud writer, default options) of LAZ
// against `nebu build` of the same points as LAS: the samples lone-star.laz
// (point-wise chunks, LAS 1.1) and lone-star.copc.laz (layered chunks, LAS
// 1.4) given 20 times each, about 20.8 million points, against both
// decompressed once into LAS files given as often. Target: the LAZ build at
// least 0.5 of the LAS build's rate, on all cores. The runs of the two
// sides alternate; the best of 3 counts.
//
//   nebuapi_laz_build_bench [SAMPLES_FOLDER] [WORK_FOLDER]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "commands.h"
#include "inputs/byte_order.h"
#include "tool/input_checks.h"
#include "tool/laz_files.h"

namespace {

constexpr int kRuns = 3;
constexpr int kCopies = 20;

// The LAS file of a LAZ file's points: its header with the compression bit
// cleared and no VLRs (nor extended ones), then the decoded records.
std::string Decompressed(const std::string& laz) {
    using nebutool::test::Set;
    const auto* bytes = reinterpret_cast<const unsigned char*>(laz.data());
    const std::uint16_t headerSize = nebutool::LoadLittle<std::uint16_t>(bytes + 94);
    std::string las = laz.substr(0, headerSize);
    las[104] = static_cast<char>(las[104] & 0x3F);
    Set<std::uint32_t>(las, 96, headerSize);
    Set<std::uint32_t>(las, 100, 0);
    if (bytes[25] >= 4) {
        Set<std::uint64_t>(las, 235, 0);
        Set<std::uint32_t>(las, 243, 0);
    }
    return las + nebutool::test::DecodeLazRecords(laz);
}

double BuildSeconds(const std::vector<std::string>& inputs, const std::filesystem::path& output) {
    std::filesystem::remove(output);
    nebutool::BuildOptions options;
    options.inputs = inputs;
    options.output = output.string();
    // The per-input reports go to stdout: away from the figures.
    std::fflush(stdout);
    const int saved = ::dup(1);
    std::FILE* quiet = std::fopen("/dev/null", "w");
    ::dup2(::fileno(quiet), 1);
    const auto start = std::chrono::steady_clock::now();
    const int status = nebutool::RunBuild(options);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    std::fclose(quiet);
    if (status != 0) {
        std::fprintf(stderr, "the build of %s failed\n", inputs.front().c_str());
        std::exit(1);
    }
    return elapsed.count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path samples = argc > 1 ? argv[1] : NEBU_TEST_LAZ_SAMPLES;
    const std::filesystem::path work = argc > 2 ? argv[2] : std::filesystem::temp_directory_path() / "nebu-laz-bench";
    std::filesystem::create_directories(work);
    std::vector<std::string> laz;
    std::vector<std::string> las;
    std::uint64_t points = 0;
    for (const char* name : {"lone-star.laz", "lone-star.copc.laz"}) {
        const std::filesystem::path sample = samples / name;
        if (!std::filesystem::exists(sample)) {
            std::fprintf(stderr, "no %s\n", sample.string().c_str());
            return 1;
        }
        const std::string bytes = nebutool::test::FileBytes(sample);
        const std::filesystem::path twin = work / (std::string(name) + ".las");
        nebutool::test::WriteBytes(twin, Decompressed(bytes));
        points += kCopies * nebutool::test::ReadLazFacts(bytes).pointCount;
        for (int i = 0; i < kCopies; ++i) {
            laz.push_back(sample.string());
            las.push_back(twin.string());
        }
    }
    double lazBest = 1e300;
    double lasBest = 1e300;
    for (int run = 0; run < kRuns; ++run) {
        lasBest = std::min(lasBest, BuildSeconds(las, work / "las.nebu"));
        lazBest = std::min(lazBest, BuildSeconds(laz, work / "laz.nebu"));
    }
    std::printf("points %llu in %d LAZ inputs, best of %d\n", static_cast<unsigned long long>(points),
                2 * kCopies, kRuns);
    std::printf("nebu build of LAS  %8.3f s %8.1f M points/s\n", lasBest, points / lasBest / 1e6);
    std::printf("nebu build of LAZ  %8.3f s %8.1f M points/s\n", lazBest, points / lazBest / 1e6);
    std::printf("LAZ rate / LAS rate %.2f (target >= 0.5)\n", lasBest / lazBest);
    std::filesystem::remove_all(work);
    return 0;
}
