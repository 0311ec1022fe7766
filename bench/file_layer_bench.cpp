// Throughput of the file layer's reads against the system's own calls on the
// same file in the same run. Read the ratio of the two bytes_per_second
// figures; the file stays in the page cache after the first pass.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "foundation/file_ops.h"
#include "foundation/read_event_pool.h"

namespace {

// 256 MiB, or 268,435,456 bytes. Keep it a whole multiple of kMaxTransferChunk: the baseline loop
// asks for full chunks without trimming the last one, so a remainder would run past the end of its
// buffer.
constexpr std::uint64_t kFileSize = std::uint64_t{256} << 20;

const std::filesystem::path& BenchFile() {
    // The static initialiser writes the file on the first call alone, as 256 blocks of 1 MiB;
    // later calls just return the path. Both benchmarks call this before their timed loop, so the
    // writing isn't measured.
    static const std::filesystem::path path = [] {
        auto file = std::filesystem::temp_directory_path() / "nebuapi-file-layer-bench.bin";
        std::ofstream out(file, std::ios::binary);
        std::vector<char> block(1 << 20, 'p');
        for (std::uint64_t written = 0; written < kFileSize; written += block.size()) out.write(block.data(), block.size());
        return file;
    }();
    return path;
}

void BaselineSystemReads(benchmark::State& state) {
    // Constructing the vector zero-fills it, so its pages are touched before timing starts.
    std::vector<char> buffer(kFileSize);
    nebu::Platform& platform = nebu::SystemPlatform();
    const nebu::NativeHandle file = platform.OpenForRead(BenchFile().wstring(), true);
    for (auto _ : state) {
        for (std::uint64_t done = 0; done < kFileSize; done += nebu::kMaxTransferChunk) {
            platform.ReadAt(file, buffer.data() + done, nebu::kMaxTransferChunk, done, nebu::kNoEvent);
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    platform.Close(file);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void ReadFromFileWholeFile(benchmark::State& state) {
    std::vector<char> buffer(kFileSize);
    nebu::FileHandle file = nebu::OpenFileForRead(BenchFile().wstring(), true);
    // One event serves all iterations, which keeps acquiring and releasing it out of the measured
    // time.
    const nebu::NativeEvent event = nebu::AcquireReadEvent();
    for (auto _ : state) {
        std::uint64_t count = 0;
        // A failed read marks the benchmark as an error instead of letting it report a throughput.
        if (!nebu::ReadFromFile(file, buffer.data(), kFileSize, &count, 0, event)) state.SkipWithError("short read");
        benchmark::DoNotOptimize(buffer.data());
    }
    nebu::ReleaseReadEvent(event);
    nebu::CloseFile(file);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

BENCHMARK(BaselineSystemReads)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadFromFileWholeFile)->Unit(benchmark::kMillisecond);

}  // namespace
