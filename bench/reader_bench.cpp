// The reader on an archive of 20 million points in blocks of 65536, each
// figure against a baseline measured in the same run:
//   - the baseline: positioned reads of the whole archive file into one
//     reused 16 MiB buffer, summing one float per point (page cache warm);
//   - RequestPoints over every level of every block, with a callback that
//     sums the x coordinates (target: 85% of the baseline's throughput);
//   - FillBuffer of the same into host memory, called once per level until
//     every point is copied, checked against what was written (target: 70%);
//   - ReadFullBlock of every block in turn into host memory (target: 50%);
//   - level 0 latency: from the call to the first level end of a
//     RequestPoints over everything, against the whole request (target: 2%).
// Throughputs count the points' bytes for the reader and the whole file for
// the baseline, so the ratios compare throughputs, not times.
#include <nebuapi/nebuapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "bench/bench_timing.h"
#include "foundation/file_ops.h"
#include "foundation/read_event_pool.h"

namespace {

using Point = qkbase::tXYZPoint<float, qkbase::HNormalRGB>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPoints = 20'000'000;
constexpr std::size_t kBlockPoints = 65536;
constexpr int kRuns = 5;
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

// Writes the cloud in blocks of 65536. Each block is left in the shuffled
// order in which it was stored, and blocks are numbered in the order given,
// so the hash is that of the archive's points block after block.
WrittenArchive WriteArchive(const std::wstring& path) {
    WrittenArchive written;
    nebuapi::NEBUBlockWriter writer(path);
    for (std::size_t first = 0; first < kPoints; first += kBlockPoints) {
        std::vector<Point> block(std::min(kBlockPoints, kPoints - first));
        for (std::size_t i = 0; i < block.size(); ++i) {
            block[i] = MakePoint(first + i);
            written.xSum += static_cast<std::int64_t>(block[i].x);
        }
        // The move overload keeps the block, in the order it was stored.
        if (!writer.AddSpatialBlock(std::move(block))) std::puts("AddSpatialBlock failed");
        written.hash = HashPoints(written.hash, block.data(), block.size());
    }
    return written;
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
    const WrittenArchive written = WriteArchive(archivePath);
    const std::uint64_t fileBytes = std::filesystem::file_size(folder / "bench.nebu");
    const double pointBytes = static_cast<double>(kPoints) * sizeof(Point);

    // Baseline: a plain positioned-read loop over the archive file into one
    // reused 16 MiB buffer, summing one float per 20-byte record, as a host
    // reading the file itself would. The first pass is untimed and leaves
    // the file in the page cache for every phase that follows.
    std::vector<char> fileBuffer(nebu::kMaxTransferChunk);
    double baselineSum = 0;
    auto readWholeFile = [&] {
        nebu::FileHandle file = nebu::OpenFileForRead(archivePath, true);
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
        baselineSum = sum;
        nebu::ReleaseReadEvent(event);
        nebu::CloseFile(file);
    };
    readWholeFile();
    const double baseline = nebu::bench::BestSeconds(kRuns, [] {}, readWholeFile);
    fileBuffer = std::vector<char>();

    // One reader for every timed run; closed before the folder goes.
    auto reader = std::make_unique<nebuapi::NEBUReader>(archivePath, 1);
    const std::vector<nebuapi::BlockInfo> blocks = reader->GetBlockInfo();
    std::vector<nebuapi::BlockRequest> pointRequests;
    for (const nebuapi::BlockInfo& block : blocks) pointRequests.push_back({block.blockIndex, block.pointCount, 0});

    // Point requests. The callback runs on several threads at once: each call
    // sums its stretch locally and adds the sum once.
    std::atomic<std::int64_t> xSum{0};
    std::atomic<std::int64_t> delivered{0};
    std::atomic<bool> levelEnded{false};
    Clock::time_point firstLevelEnd;
    double bestLatency = 1e300;
    bool pointsCorrect = true;
    nebuapi::NEBUReader::CleanupInternalBuffers();
    const double requested = nebu::bench::BestSeconds(
        kRuns,
        [&] {
            xSum = 0;
            delivered = 0;
            levelEnded = false;
        },
        [&] {
            const Clock::time_point start = Clock::now();
            const bool served = reader->RequestPoints(
                pointRequests,
                [&](int, std::int64_t, std::int64_t count, Point* points) {
                    double sum = 0.0;
                    for (std::int64_t i = 0; i < count; ++i) sum += points[i].x;
                    xSum.fetch_add(static_cast<std::int64_t>(sum), std::memory_order_relaxed);
                    delivered.fetch_add(count, std::memory_order_relaxed);
                },
                nebuapi::NEBUReader::LevelCallback(),
                [&](unsigned) {
                    if (!levelEnded.exchange(true)) firstLevelEnd = Clock::now();
                });
            if (!served || xSum != written.xSum || delivered != static_cast<std::int64_t>(kPoints) || !levelEnded) {
                pointsCorrect = false;
            }
            const std::chrono::duration<double> latency = firstLevelEnd - start;
            bestLatency = std::min(bestLatency, latency.count());
        });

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

    std::printf("archive: %zu points in %zu blocks, %llu bytes; %d FillBuffer calls per fill\n", kPoints, blocks.size(),
                static_cast<unsigned long long>(fileBytes), fillCalls);
    nebu::bench::ReportThroughput("positioned reads of the file", static_cast<double>(fileBytes), baseline);
    std::printf("%-34s %g\n", "(their float sum)", baselineSum);
    nebu::bench::ReportThroughput("RequestPoints, every level", pointBytes, requested);
    nebu::bench::ReportThroughput("FillBuffer, level by level", pointBytes, filled);
    std::printf("%-34s %s\n", "RequestPoints sums and counts", pointsCorrect ? "correct" : "WRONG");
    std::printf("%-34s %s\n", "FillBuffer copy against written", fillMatches ? "correct" : "WRONG");
    std::printf("%-34s %s\n", "ReadFullBlock copy against written", blocksMatch ? "correct" : "WRONG");
    nebu::bench::ReportThroughput("ReadFullBlock, block by block", pointBytes, blockByBlock);
    const double baselinePerPointByte = baseline * pointBytes / static_cast<double>(fileBytes);
    nebu::bench::ReportRatio("RequestPoints / positioned reads", baselinePerPointByte, requested, 0.85);
    nebu::bench::ReportRatio("FillBuffer / positioned reads", baselinePerPointByte, filled, 0.70);
    nebu::bench::ReportRatio("ReadFullBlock / positioned reads", baselinePerPointByte, blockByBlock, 0.50);
    const double share = bestLatency / requested;
    std::printf("%-34s %9.3f s %9.2f %% of the request  (target <= 2.00 %%: %s)\n", "level 0 latency", bestLatency,
                100.0 * share, share <= 0.02 ? "met" : "MISSED");

    reader.reset();
    nebuapi::NEBUReader::CleanupInternalBuffers();
    std::filesystem::remove_all(folder);
    return 0;
}
