// The hyper-level writer, each figure beside the one it is compared with in
// the same run (best of several runs each):
//   - one commit: the EndLevel of a last level holding a single blob of 16
//     points, in an archive of 1,000 and of 10,000 blocks over 20 levels
//     (block 0 reaches level 19, the others end in level 0), in milliseconds,
//     and the ratio 10,000 / 1,000; and the same commit of 1,000 blocks that
//     each hold 4096 points below it, against the one with few: a commit
//     costs what it describes, not the points written before it;
//   - the growing archive's write rate: 16.8 M points in 256 blocks of 65536,
//     handed over level by level with a commit after each of the 20 levels,
//     from construction to Close, against the block writer with Close on the
//     same points (target: 80% of its throughput).
#include <nebuapi/nebuapi.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "bench/bench_timing.h"
#include "format/archive_layout.h"

namespace {

using Point = qkbase::tXYZPoint<float, qkbase::HNormalRGB>;
// parts[level][block]: the blob of the block in the level, empty where the
// block ends above it.
using Parts = std::vector<std::vector<std::vector<Point>>>;

constexpr std::uint32_t kCommitLevels = 20;
constexpr std::uint32_t kLastBlobPoints = 16;
constexpr int kCommitRuns = 5;
constexpr std::size_t kBlockPoints = 65536;
constexpr std::size_t kBlocks = 256;
constexpr int kRateRuns = 3;

std::vector<Point> RandomPoints(std::size_t count, std::uint32_t seed) {
    std::vector<Point> points(count);
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> coordinate(0.0f, 1000.0f);
    for (Point& p : points) {
        p.x = coordinate(random);
        p.y = coordinate(random);
        p.z = 0.01f * coordinate(random);
        p.attribute = qkbase::HNormalRGB::FromColour(static_cast<std::uint8_t>(p.x), 0, 0);
    }
    return points;
}

// The commit's archive: block 0 full in every level but the last, where it
// has kLastBlobPoints; every other block ends in level 0 with
// kLastBlobPoints, or, with `heavy`, holds 4096 points over levels 0 to 4.
Parts CommitParts(std::size_t blocks, bool heavy) {
    Parts parts(kCommitLevels, std::vector<std::vector<Point>>(blocks));
    const std::vector<Point> source = RandomPoints(nebu::kLargestLevelCapacity, 1);
    auto blob = [&](std::uint32_t count) { return std::vector<Point>(source.begin(), source.begin() + count); };
    for (std::uint32_t level = 0; level + 1 < kCommitLevels; ++level) {
        parts[level][0] = blob(nebu::LevelCapacity(level));
    }
    parts[kCommitLevels - 1][0] = blob(kLastBlobPoints);
    for (std::size_t block = 1; block < blocks; ++block) {
        if (!heavy) {
            parts[0][block] = blob(kLastBlobPoints);
            continue;
        }
        for (std::uint32_t level = 0; level < 4; ++level) parts[level][block] = blob(nebu::LevelCapacity(level));
        parts[4][block] = blob(4096 - static_cast<std::uint32_t>(nebu::PointsBelowLevel(4)));
    }
    return parts;
}

std::size_t PointsIn(const Parts& parts) {
    std::size_t points = 0;
    for (const auto& level : parts) {
        for (const auto& blob : level) points += blob.size();
    }
    return points;
}

void HandOver(const nebuapi::NEBUHyperLevelWriter& writer, Parts& parts, std::uint32_t level) {
    if (!writer.NewLevel(static_cast<int>(level))) std::puts("NewLevel failed");
    for (std::size_t block = 0; block < parts[level].size(); ++block) {
        std::vector<Point>& blob = parts[level][block];
        if (!blob.empty() && !writer.AddBlobToCurrentLevel(static_cast<int>(block), blob)) {
            std::puts("AddBlobToCurrentLevel failed");
        }
    }
}

struct CommitTime {
    double seconds;
    std::uintmax_t headerBytes;
};

// Best time of the last level's EndLevel, each run writing the archive anew
// into the emptied folder; the levels below are committed untimed.
CommitTime LastCommit(const std::filesystem::path& folder, Parts& parts) {
    const std::filesystem::path path = folder / "commit.nebu";
    CommitTime best{1e300, 0};
    for (int run = 0; run < kCommitRuns; ++run) {
        nebu::bench::EmptyFolder(folder);
        nebuapi::NEBUHyperLevelWriter writer(path.wstring());
        for (std::uint32_t level = 0; level + 1 < kCommitLevels; ++level) {
            HandOver(writer, parts, level);
            if (!writer.EndLevel()) std::puts("EndLevel failed");
        }
        HandOver(writer, parts, kCommitLevels - 1);
        const auto start = std::chrono::steady_clock::now();
        const bool committed = writer.EndLevel();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        if (!committed) std::puts("the timed EndLevel failed");
        best.seconds = std::min(best.seconds, elapsed.count());
        best.headerBytes = std::filesystem::file_size(path);
        if (!writer.Close()) std::puts("Close failed");
    }
    return best;
}

void ReportCommit(const char* name, const CommitTime& time) {
    std::printf("%-44s %8.3f ms  (header file %ju KB)\n", name, time.seconds * 1e3, time.headerBytes / 1024);
}

void ReportRate(const char* name, double points, double seconds) {
    std::printf("%-44s %8.3f s %8.2f M points/s\n", name, seconds, points / seconds / 1e6);
}

}  // namespace

int main() {
    const auto folder = std::filesystem::temp_directory_path() / "nebuapi-hyper-level-bench";

    Parts few1k = CommitParts(1000, false);
    Parts few10k = CommitParts(10000, false);
    Parts heavy1k = CommitParts(1000, true);
    const CommitTime commit1k = LastCommit(folder, few1k);
    const CommitTime commit10k = LastCommit(folder, few10k);
    const CommitTime commitHeavy = LastCommit(folder, heavy1k);
    const std::size_t fewPoints = PointsIn(few1k);
    const std::size_t heavyPoints = PointsIn(heavy1k);
    few1k.clear();
    few10k.clear();
    heavy1k.clear();
    ReportCommit("commit, 1,000 blocks over 20 levels", commit1k);
    ReportCommit("commit, 10,000 blocks over 20 levels", commit10k);
    ReportCommit("commit, 1,000 blocks of 4096 points", commitHeavy);
    std::printf("%-44s %8.2f\n", "commit time 10,000 / 1,000 blocks", commit10k.seconds / commit1k.seconds);
    char pointsLabel[64];
    std::snprintf(pointsLabel, sizeof pointsLabel, "commit time %zu / %zu points below", heavyPoints, fewPoints);
    std::printf("%-44s %8.2f\n", pointsLabel, commitHeavy.seconds / commit1k.seconds);

    const std::vector<Point> points = RandomPoints(kBlocks * kBlockPoints, 7);
    const double pointCount = static_cast<double>(points.size());
    const std::wstring archivePath = (folder / "bench.nebu").wstring();
    const nebu::LevelSplit split = nebu::SplitBlock(kBlockPoints);
    const std::uint32_t levels = split.lastLevel + 1;

    Parts parts;
    const double hyper = nebu::bench::BestSeconds(
        kRateRuns,
        [&] {
            nebu::bench::EmptyFolder(folder);
            parts.assign(levels, std::vector<std::vector<Point>>(kBlocks));
            for (std::uint32_t level = 0; level < levels; ++level) {
                const auto first = static_cast<std::ptrdiff_t>(nebu::PointsBelowLevel(level));
                const auto count = static_cast<std::ptrdiff_t>(nebu::PointsInLevel(split, level));
                for (std::size_t block = 0; block < kBlocks; ++block) {
                    const auto start = points.begin() + static_cast<std::ptrdiff_t>(block * kBlockPoints) + first;
                    parts[level][block].assign(start, start + count);
                }
            }
        },
        [&] {
            nebuapi::NEBUHyperLevelWriter writer(archivePath);
            for (std::uint32_t level = 0; level < levels; ++level) {
                HandOver(writer, parts, level);
                if (!writer.EndLevel()) std::puts("EndLevel failed");
            }
            if (!writer.Close()) std::puts("hyper-level writer close failed");
        });
    parts.clear();

    std::vector<std::vector<Point>> blocks;
    const double block = nebu::bench::BestSeconds(
        kRateRuns,
        [&] {
            nebu::bench::EmptyFolder(folder);
            blocks.clear();
            for (std::size_t first = 0; first < points.size(); first += kBlockPoints) {
                blocks.emplace_back(points.begin() + static_cast<std::ptrdiff_t>(first),
                                    points.begin() + static_cast<std::ptrdiff_t>(first + kBlockPoints));
            }
        },
        [&] {
            nebuapi::NEBUBlockWriter writer(archivePath);
            for (std::vector<Point>& b : blocks) writer.AddSpatialBlock(std::move(b));
            if (!writer.Close()) std::puts("block writer close failed");
        });
    blocks.clear();

    ReportRate("hyper-level writer, a commit per level", pointCount, hyper);
    ReportRate("block writer with Close", pointCount, block);
    nebu::bench::ReportRatio("hyper-level / block writer", block, hyper, 0.80);

    std::filesystem::remove_all(folder);
    return 0;
}
