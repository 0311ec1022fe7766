// The reader on an archive of 20 million points in blocks of 65536, and
// RequestPoints on two small ones (2.6 million points of terrain in 41
// blocks, made up here since the terrain scan in samples/ holds only 21,932
// points, and 2 million points in blocks of 65536), each figure against a
// baseline measured in the same run on the same archive:
//   - the baseline: positioned reads of the whole archive file into one
//     reused 16 MiB buffer, summing one float per point (page cache warm);
//   - RequestPoints over every level of every block, with a callback that
//     sums the x coordinates (target: 85% of the baseline's throughput on
//     20 M points, 60% on the small archives, where fixed costs weigh more);
//   - FillBuffer of the same into host memory, called once per level until
//     every point is copied, checked against what was written (target: 70%);
//   - ReadFullBlock of every block in turn into host memory (target: 50%);
//   - level 0 latency: from the call to the first level end of a
//     RequestPoints over everything, against the whole request (target: 2%).
// The same figures are also printed against "pread on every core": the file
// read by as many threads as the machine has, each taking 16 MiB stretches in
// turn into a reused buffer of its own and summing one float per point
// (targets: RequestPoints 0.95, FillBuffer 0.85, ReadFullBlock from one host
// thread 0.80; the first level complete within 1% of the whole request),
// and ReadFullBlock called by one host thread per core, each taking the next
// block in turn, beside it without a target.
// Throughputs count the points' bytes for the reader and the whole file for
// the baseline, so the ratios compare throughputs, not times.
#include <nebuapi/nebuapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "bench/bench_timing.h"
#include "foundation/file_ops.h"
#include "foundation/read_event_pool.h"

namespace {

using Point = qkbase::tXYZPoint<float, qkbase::HNormalRGB>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPoints = 20'000'000;
constexpr std::size_t kBlockPoints = 65536;
constexpr std::size_t kSmallPoints = 2'000'000;
constexpr std::size_t kTerrainPoints = 2'600'000;
constexpr std::size_t kTerrainBlocks = 41;
constexpr int kRuns = 11;
constexpr std::uint64_t kHashSeed = 0xcbf29ce484222325ULL;

std::uint64_t Mix(std::uint64_t value) {
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdULL;
    value ^= value >> 33;
    value *= 0xc4ceb9fe1a85ec53ULL;
    return value ^ (value >> 33);
}

// Whole-numbered coordinates, so that sums of x in any order are exact.
Point MakePoint(std::size_t i) {
    const std::uint64_t h = Mix(i);
    Point p{};
    p.x = static_cast<float>(h % 1000);
    p.y = static_cast<float>((h >> 16) % 1000);
    p.z = static_cast<float>((h >> 32) % 100);
    p.attribute = qkbase::HNormalRGB::FromColour(static_cast<std::uint8_t>(h >> 40), static_cast<std::uint8_t>(h >> 48),
                                                 static_cast<std::uint8_t>(h >> 56));
    return p;
}

// An order-sensitive hash of points, continued from `hash`.
std::uint64_t HashPoints(std::uint64_t hash, const Point* points, std::size_t count) {
    static_assert(sizeof(Point) % 4 == 0, "points hash as 32-bit words");
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t words[sizeof(Point) / 4];
        std::memcpy(words, &points[i], sizeof(Point));
        for (std::uint32_t word : words) hash = (hash ^ word) * 0x100000001b3ULL;
    }
    return hash;
}

struct WrittenArchive {
    std::uint64_t hash = kHashSeed;  // of the points in block order, as stored
    std::int64_t xSum = 0;
};

// Point `i` of terrain tile `tile`, one of a strip of 1000 by 1000 tiles:
// whole-numbered x and y within the tile, z on a smooth surface of hills.
Point MakeTerrainPoint(std::size_t tile, std::size_t i) {
    const std::uint64_t h = Mix(tile * 1'000'003 + i);
    const double x = static_cast<double>(tile * 1000 + h % 1000);
    const double y = static_cast<double>((h >> 16) % 1000);
    Point p{};
    p.x = static_cast<float>(x);
    p.y = static_cast<float>(y);
    p.z = static_cast<float>(std::round(40.0 * std::sin(x / 310.0) * std::cos(y / 170.0) + 8.0 * std::sin(x / 23.0)));
    p.attribute = qkbase::HNormalRGB::FromColour(static_cast<std::uint8_t>(60 + p.z), 120, 40);
    p.attribute.SetNormal(0.0f, 0.0f, 1.0f);
    return p;
}

// Point `i` of block `block` of an archive being written.
using PointMaker = Point (*)(std::size_t block, std::size_t i);

// Writes `blockCount` blocks of the given sizes. Each block is left in the
// shuffled order in which it was stored, and blocks are numbered in the
// order given, so the hash is that of the archive's points block after block.
WrittenArchive WriteArchive(const std::wstring& path, const std::vector<std::size_t>& blockSizes, PointMaker make) {
    WrittenArchive written;
    nebuapi::NEBUBlockWriter writer(path);
    for (std::size_t b = 0; b < blockSizes.size(); ++b) {
        std::vector<Point> block(blockSizes[b]);
        for (std::size_t i = 0; i < block.size(); ++i) {
            block[i] = make(b, i);
            written.xSum += static_cast<std::int64_t>(block[i].x);
        }
        // The move overload keeps the block, in the order it was stored.
        if (!writer.AddSpatialBlock(std::move(block))) std::puts("AddSpatialBlock failed");
        written.hash = HashPoints(written.hash, block.data(), block.size());
    }
    if (!writer.Close()) std::puts("Close failed");
    return written;
}

// Blocks of 65536 points but the last.
std::vector<std::size_t> EvenBlocks(std::size_t points) {
    std::vector<std::size_t> sizes;
    for (std::size_t first = 0; first < points; first += kBlockPoints) sizes.push_back(std::min(kBlockPoints, points - first));
    return sizes;
}

// `points` spread over `blocks` blocks whose sizes differ by at most one.
std::vector<std::size_t> SpreadBlocks(std::size_t points, std::size_t blocks) {
    std::vector<std::size_t> sizes;
    for (std::size_t b = 0; b < blocks; ++b) sizes.push_back(points / blocks + (b < points % blocks ? 1 : 0));
    return sizes;
}

Point MakeCloudPoint(std::size_t block, std::size_t i) {
    return MakePoint(block * kBlockPoints + i);
}

// Best time of a plain positioned-read loop over the file at `path` into one
// reused 16 MiB buffer, summing one float per 20-byte record, as a host
// reading the file itself would. The first pass is untimed and leaves the
// file in the page cache for every phase that follows.
double BaselineSeconds(const std::wstring& path, std::uint64_t fileBytes, double& floatSum) {
    std::vector<char> fileBuffer(nebu::kMaxTransferChunk);
    auto readWholeFile = [&] {
        nebu::FileHandle file = nebu::OpenFileForRead(path, true);
        const nebu::NativeEvent event = nebu::AcquireReadEvent();
        double sum = 0;
        for (std::uint64_t offset = 0; offset < fileBytes; offset += nebu::kMaxTransferChunk) {
            const std::uint64_t size = std::min(nebu::kMaxTransferChunk, fileBytes - offset);
            std::uint64_t count = 0;
            if (!nebu::ReadFromFile(file, fileBuffer.data(), size, &count, offset, event)) {
                std::puts("baseline read failed");
            }
            for (std::uint64_t at = 0; at + sizeof(Point) <= size; at += sizeof(Point)) {
                float x = 0;
                std::memcpy(&x, fileBuffer.data() + at, sizeof x);
                sum += x;
            }
        }
        floatSum = sum;
        nebu::ReleaseReadEvent(event);
        nebu::CloseFile(file);
    };
    readWholeFile();
    return nebu::bench::BestSeconds(kRuns, [] {}, readWholeFile);
}

// Best time of reading the file at `path` with positioned reads on every
// hardware thread: each thread takes the next 16 MiB stretch in turn into a
// buffer of its own and sums one float per 20-byte record. The threads are
// started before the clock and wait on a flag, so the time is the reads'
// alone. The file is expected in the page cache already.
double EveryCoreBaselineSeconds(const std::wstring& path, std::uint64_t fileBytes, double& floatSum) {
    const unsigned threadCount = std::max(std::thread::hardware_concurrency(), 1u);
    std::vector<std::vector<char>> buffers(threadCount, std::vector<char>(nebu::kMaxTransferChunk));
    nebu::FileHandle file = nebu::OpenFileForRead(path, true);
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    std::atomic<std::uint64_t> nextStretch{0};
    std::vector<double> sums(threadCount, 0.0);
    auto readStretches = [&](unsigned t) {
        while (!go.load()) std::this_thread::yield();
        const nebu::NativeEvent event = nebu::AcquireReadEvent();
        char* buffer = buffers[t].data();
        double sum = 0;
        for (;;) {
            const std::uint64_t offset = nextStretch.fetch_add(1) * nebu::kMaxTransferChunk;
            if (offset >= fileBytes) break;
            const std::uint64_t size = std::min(nebu::kMaxTransferChunk, fileBytes - offset);
            std::uint64_t count = 0;
            if (!nebu::ReadFromFile(file, buffer, size, &count, offset, event)) std::puts("baseline read failed");
            for (std::uint64_t at = 0; at + sizeof(Point) <= size; at += sizeof(Point)) {
                float x = 0;
                std::memcpy(&x, buffer + at, sizeof x);
                sum += x;
            }
        }
        sums[t] = sum;
        nebu::ReleaseReadEvent(event);
    };
    auto startThreads = [&] {
        go = false;
        nextStretch = 0;
        for (unsigned t = 0; t < threadCount; ++t) threads.emplace_back(readStretches, t);
    };
    auto readWholeFile = [&] {
        go = true;
        for (std::thread& thread : threads) thread.join();
        threads.clear();
        floatSum = 0;
        for (double sum : sums) floatSum += sum;
    };
    startThreads();
    readWholeFile();
    const double best = nebu::bench::BestSeconds(kRuns, startThreads, readWholeFile);
    nebu::CloseFile(file);
    return best;
}

struct RequestTiming {
    double seconds = 0;        // best whole request
    double levelZeroSeconds = 0;  // best from the call to the first level end
    bool correct = true;       // every run delivered every point, x sums as written
};

// RequestPoints over every level of every block of the reader's archive. The
// callback runs on several threads at once: each call sums its stretch
// locally and adds the sum once.
RequestTiming TimeRequests(nebuapi::NEBUReader& reader, const WrittenArchive& written, std::size_t points) {
    std::vector<nebuapi::BlockRequest> requests;
    for (const nebuapi::BlockInfo& block : reader.GetBlockInfo()) requests.push_back({block.blockIndex, block.pointCount, 0});
    std::atomic<std::int64_t> xSum{0};
    std::atomic<std::int64_t> delivered{0};
    std::atomic<bool> levelEnded{false};
    Clock::time_point firstLevelEnd;
    RequestTiming timing;
    timing.levelZeroSeconds = 1e300;
    nebuapi::NEBUReader::CleanupInternalBuffers();
    timing.seconds = nebu::bench::BestSeconds(
        kRuns,
        [&] {
            xSum = 0;
            delivered = 0;
            levelEnded = false;
        },
        [&] {
            const Clock::time_point start = Clock::now();
            const bool served = reader.RequestPoints(
                requests,
                [&](int, std::int64_t, std::int64_t count, Point* data) {
                    double sum = 0.0;
                    for (std::int64_t i = 0; i < count; ++i) sum += data[i].x;
                    xSum.fetch_add(static_cast<std::int64_t>(sum), std::memory_order_relaxed);
                    delivered.fetch_add(count, std::memory_order_relaxed);
                },
                nebuapi::NEBUReader::LevelCallback(),
                [&](unsigned) {
                    if (!levelEnded.exchange(true)) firstLevelEnd = Clock::now();
                });
            if (!served || xSum != written.xSum || delivered != static_cast<std::int64_t>(points) || !levelEnded) {
                timing.correct = false;
            }
            const std::chrono::duration<double> latency = firstLevelEnd - start;
            timing.levelZeroSeconds = std::min(timing.levelZeroSeconds, latency.count());
        });
    return timing;
}

// RequestPoints against the baseline on a small archive of its own.
struct SmallFigure {
    double ratio = 0;
    double everyCoreRatio = 0;
    bool correct = false;
    std::size_t blocks = 0;
};

SmallFigure MeasureSmall(const std::filesystem::path& folder, const char* name, std::size_t points,
                         const std::vector<std::size_t>& blockSizes, PointMaker make) {
    const std::wstring path = (folder / name).wstring();
    const WrittenArchive written = WriteArchive(path, blockSizes, make);
    const std::uint64_t fileBytes = std::filesystem::file_size(folder / name);
    double floatSum = 0;
    const double baseline = BaselineSeconds(path, fileBytes, floatSum);
    const double everyCore = EveryCoreBaselineSeconds(path, fileBytes, floatSum);
    SmallFigure figure;
    {
        nebuapi::NEBUReader reader(path, 2);
        figure.blocks = static_cast<std::size_t>(reader.GetBlockCount());
        const RequestTiming timing = TimeRequests(reader, written, points);
        const double pointBytes = static_cast<double>(points) * sizeof(Point);
        figure.ratio = (baseline * pointBytes / static_cast<double>(fileBytes)) / timing.seconds;
        figure.everyCoreRatio = (everyCore * pointBytes / static_cast<double>(fileBytes)) / timing.seconds;
        figure.correct = timing.correct;
        std::printf("%-34s %9.4f s baseline %9.4f s every core %9.4f s request, %zu blocks\n", name, baseline, everyCore,
                    timing.seconds, figure.blocks);
    }
    nebuapi::NEBUReader::CleanupInternalBuffers();
    std::filesystem::remove(folder / name);
    return figure;
}

// One block's stretch still to be filled.
struct FillProgress {
    std::int64_t firstPoint = 0;
    std::int64_t remaining = 0;
    Point* destination = nullptr;
};

}  // namespace

int main() {
    const auto folder = std::filesystem::temp_directory_path() / "nebuapi-reader-bench";
    nebu::bench::EmptyFolder(folder);
    const std::wstring archivePath = (folder / "bench.nebu").wstring();
    const WrittenArchive written = WriteArchive(archivePath, EvenBlocks(kPoints), MakeCloudPoint);
    const std::uint64_t fileBytes = std::filesystem::file_size(folder / "bench.nebu");
    const double pointBytes = static_cast<double>(kPoints) * sizeof(Point);
    double baselineSum = 0;
    const double baseline = BaselineSeconds(archivePath, fileBytes, baselineSum);
    double everyCoreSum = 0;
    const double everyCore = EveryCoreBaselineSeconds(archivePath, fileBytes, everyCoreSum);

    // One reader for every timed run; closed before the folder goes.
    auto reader = std::make_unique<nebuapi::NEBUReader>(archivePath, 1);
    const std::vector<nebuapi::BlockInfo> blocks = reader->GetBlockInfo();
    const RequestTiming requestTiming = TimeRequests(*reader, written, kPoints);
    const double requested = requestTiming.seconds;
    const double bestLatency = requestTiming.levelZeroSeconds;
    const bool pointsCorrect = requestTiming.correct;

    // Fill requests: one level per call, so the stretches still to fill are
    // asked for again until nothing remains. Each block's per-call report
    // (code block + 1, first point, count) tells what arrived.
    std::vector<Point> destination(kPoints);
    std::vector<std::int64_t> blockStarts;
    std::int64_t total = 0;
    for (const nebuapi::BlockInfo& block : blocks) {
        blockStarts.push_back(total);
        total += block.pointCount;
    }
    std::vector<FillProgress> progress(blocks.size());
    std::vector<std::int64_t> arrived(blocks.size());
    std::vector<nebuapi::FillBlockRequest> fillRequests;
    std::atomic<bool> fillCorrect{total == static_cast<std::int64_t>(kPoints)};
    int fillCalls = 0;
    nebuapi::NEBUReader::CleanupInternalBuffers();
    const double filled = nebu::bench::BestSeconds(
        kRuns,
        [&] {
            std::fill(destination.begin(), destination.end(), Point{});
            for (std::size_t i = 0; i < blocks.size(); ++i) {
                progress[i] = FillProgress{0, blocks[i].pointCount, destination.data() + blockStarts[i]};
            }
            fillCalls = 0;
        },
        [&] {
            for (;;) {
                fillRequests.clear();
                for (std::size_t i = 0; i < blocks.size(); ++i) {
                    const FillProgress& p = progress[i];
                    if (p.remaining > 0) {
                        fillRequests.push_back({blocks[i].blockIndex, p.remaining, p.firstPoint, p.destination});
                    }
                }
                if (fillRequests.empty()) break;
                std::fill(arrived.begin(), arrived.end(), 0);
                // Blocks are reported on several threads, each block once per
                // call, so each writes its own entry.
                const bool served = reader->FillBuffer(fillRequests, [&](int code, std::int64_t a, std::int64_t b) {
                    if (code < 1) return;
                    const auto block = static_cast<std::size_t>(code - 1);
                    if (block >= progress.size() || a != progress[block].firstPoint) {
                        fillCorrect = false;
                        return;
                    }
                    arrived[block] += b;
                });
                ++fillCalls;
                bool advanced = false;
                for (std::size_t i = 0; i < blocks.size(); ++i) {
                    progress[i].firstPoint += arrived[i];
                    progress[i].remaining -= arrived[i];
                    progress[i].destination += arrived[i];
                    advanced = advanced || arrived[i] > 0;
                }
                if (!served || !advanced) {
                    fillCorrect = false;
                    break;
                }
            }
        });
    const bool fillMatches = fillCorrect && HashPoints(kHashSeed, destination.data(), kPoints) == written.hash;

    // ReadFullBlock of every block in turn, into the same host memory.
    bool blocksRead = true;
    const double blockByBlock = nebu::bench::BestSeconds(
        kRuns, [&] { std::fill(destination.begin(), destination.end(), Point{}); },
        [&] {
            for (std::size_t i = 0; i < blocks.size(); ++i) {
                blocksRead = reader->ReadFullBlock(blocks[i].blockIndex, destination.data() + blockStarts[i],
                                                   static_cast<unsigned>(blocks[i].pointCount), 0) &&
                             blocksRead;
            }
        });
    const bool blocksMatch = blocksRead && HashPoints(kHashSeed, destination.data(), kPoints) == written.hash;

    // ReadFullBlock from as many host threads as there are cores, each
    // taking the next block in turn, into the same host memory.
    const unsigned hostThreads = std::max(std::thread::hardware_concurrency(), 1u);
    std::atomic<bool> threadsRead{true};
    const double blocksOnEveryThread = nebu::bench::BestSeconds(
        kRuns, [&] { std::fill(destination.begin(), destination.end(), Point{}); },
        [&] {
            std::atomic<std::size_t> nextBlock{0};
            std::vector<std::thread> threads;
            for (unsigned t = 0; t < hostThreads; ++t) {
                threads.emplace_back([&] {
                    for (std::size_t i = nextBlock++; i < blocks.size(); i = nextBlock++) {
                        if (!reader->ReadFullBlock(blocks[i].blockIndex, destination.data() + blockStarts[i],
                                                   static_cast<unsigned>(blocks[i].pointCount), 0)) {
                            threadsRead = false;
                        }
                    }
                });
            }
            for (std::thread& thread : threads) thread.join();
        });
    const bool threadsMatch = threadsRead && HashPoints(kHashSeed, destination.data(), kPoints) == written.hash;

    std::printf("archive: %zu points in %zu blocks, %llu bytes; %d FillBuffer calls per fill\n", kPoints, blocks.size(),
                static_cast<unsigned long long>(fileBytes), fillCalls);
    nebu::bench::ReportThroughput("positioned reads of the file", static_cast<double>(fileBytes), baseline);
    std::printf("%-34s %g\n", "(their float sum)", baselineSum);
    nebu::bench::ReportThroughput("pread on every core", static_cast<double>(fileBytes), everyCore);
    std::printf("%-34s %g (%u threads)\n", "(their float sum)", everyCoreSum, std::max(std::thread::hardware_concurrency(), 1u));
    nebu::bench::ReportThroughput("RequestPoints, every level", pointBytes, requested);
    nebu::bench::ReportThroughput("FillBuffer, level by level", pointBytes, filled);
    std::printf("%-34s %s\n", "RequestPoints sums and counts", pointsCorrect ? "correct" : "WRONG");
    std::printf("%-34s %s\n", "FillBuffer copy against written", fillMatches ? "correct" : "WRONG");
    std::printf("%-34s %s\n", "ReadFullBlock copy against written", blocksMatch ? "correct" : "WRONG");
    nebu::bench::ReportThroughput("ReadFullBlock, block by block", pointBytes, blockByBlock);
    std::printf("%-34s %s\n", "ReadFullBlock threads vs written", threadsMatch ? "correct" : "WRONG");
    nebu::bench::ReportThroughput("ReadFullBlock, host per core", pointBytes, blocksOnEveryThread);
    const double baselinePerPointByte = baseline * pointBytes / static_cast<double>(fileBytes);
    const double everyCorePerPointByte = everyCore * pointBytes / static_cast<double>(fileBytes);
    const double share = bestLatency / requested;
    std::printf("%-34s %9.3f ms\n", "level 0 latency", bestLatency * 1e3);

    reader.reset();
    nebuapi::NEBUReader::CleanupInternalBuffers();
    std::filesystem::remove(folder / "bench.nebu");

    const SmallFigure terrain =
        MeasureSmall(folder, "terrain.nebu", kTerrainPoints, SpreadBlocks(kTerrainPoints, kTerrainBlocks), MakeTerrainPoint);
    const SmallFigure small = MeasureSmall(folder, "small.nebu", kSmallPoints, EvenBlocks(kSmallPoints), MakeCloudPoint);
    std::printf("%-34s %s\n", "small archives' sums and counts", terrain.correct && small.correct ? "correct" : "WRONG");

    std::puts("\nfigure                             ratio / share  (target)");
    nebu::bench::ReportRatio("RequestPoints 20 M / reads", baselinePerPointByte, requested, 0.85);
    std::printf("%-34s %9.2f  (target >= %.2f: %s)\n", "RequestPoints terrain 2.6 M / reads", terrain.ratio, 0.60,
                terrain.ratio >= 0.60 ? "met" : "MISSED");
    std::printf("%-34s %9.2f  (target >= %.2f: %s)\n", "RequestPoints 2 M / reads", small.ratio, 0.60,
                small.ratio >= 0.60 ? "met" : "MISSED");
    nebu::bench::ReportRatio("FillBuffer / reads", baselinePerPointByte, filled, 0.70);
    nebu::bench::ReportRatio("ReadFullBlock / reads", baselinePerPointByte, blockByBlock, 0.50);
    std::printf("%-34s %9.2f %%  (target <= 2.00 %%: %s)\n", "level 0 / whole request", 100.0 * share,
                share <= 0.02 ? "met" : "MISSED");

    std::puts("\nagainst pread on every core          ratio / share  (target)");
    nebu::bench::ReportRatio("RequestPoints / pread on every core", everyCorePerPointByte, requested, 0.95);
    std::printf("%-34s %9.2f  (target >= %.2f: %s)\n", "RequestPoints terrain / every core", terrain.everyCoreRatio,
                0.95, terrain.everyCoreRatio >= 0.95 ? "met" : "MISSED");
    std::printf("%-34s %9.2f  (target >= %.2f: %s)\n", "RequestPoints 2 M / every core", small.everyCoreRatio, 0.95,
                small.everyCoreRatio >= 0.95 ? "met" : "MISSED");
    nebu::bench::ReportRatio("FillBuffer / pread on every core", everyCorePerPointByte, filled, 0.85);
    nebu::bench::ReportRatio("ReadFullBlock 1 thread / every core", everyCorePerPointByte, blockByBlock, 0.80);
    std::printf("%-34s %9.2f  (no target)\n", "ReadFullBlock threads / every core", everyCorePerPointByte / blocksOnEveryThread);
    std::printf("%-34s %9.2f %%  (target <= 1.00 %%: %s)\n", "first level / full request 20 M", 100.0 * share,
                share <= 0.01 ? "met" : "MISSED");
    std::filesystem::remove_all(folder);
    return 0;
}
