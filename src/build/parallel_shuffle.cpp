#include "build/parallel_shuffle.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "build/block_shuffle.h"
#include "build/mersenne_twister.h"
#include "foundation/compute_pool.h"

namespace nebu {
namespace {

// Below this a single pass is quicker than waking other threads; so is it
// with fewer threads than this, as dealing costs two passes over the points.
constexpr std::uint32_t kParallelShufflePoints = 32768;
constexpr unsigned kFewestThreads = 4;
// Each bucket gets at least this many points on average. More buckets than
// this gain nothing: the block moves between the processors' caches faster
// than they shuffle it.
constexpr std::uint32_t kPointsPerBucket = 8192;
constexpr std::uint32_t kMostBuckets = 8;

}  // namespace

void ShuffleRandomly(Point* points, std::uint32_t count) {
    const unsigned threads = ComputeThreadCount();
    if (threads < kFewestThreads || count < kParallelShufflePoints) {
        ShufflePoints(points, count, false);
        return;
    }
    // A power of two, so that the top bits of a draw pick a bucket evenly.
    std::uint32_t bucketBits = 1;
    while ((1u << bucketBits) < threads && (2u << bucketBits) * kPointsPerBucket <= count &&
           (1u << bucketBits) < kMostBuckets) {
        ++bucketBits;
    }
    const std::uint32_t buckets = 1u << bucketBits;
    // The block is cut into as many chunks as there are buckets; chunk c's
    // points are dealt by draws of its own.
    // In 64 bits, as a count near 2^32 would overflow 32.
    const std::uint64_t chunkPoints = (std::uint64_t{count} + buckets - 1) / buckets;
    auto chunkBegin = [&](std::uint64_t chunk) {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, chunk * chunkPoints));
    };

    thread_local std::vector<std::uint8_t> labels;
    thread_local std::vector<Point> dealt;
    labels.resize(count);
    dealt.resize(count);
    std::vector<std::uint32_t> perChunk(std::size_t{buckets} * buckets, 0);  // [chunk][bucket]
    std::vector<std::uint32_t> seeds(2 * std::size_t{buckets});
    for (std::uint32_t& seed : seeds) seed = RandomShuffleSeed();

    std::uint8_t* const label = labels.data();
    RunInParallel(buckets, [&](std::size_t chunk) {
        MersenneTwister draws(seeds[chunk]);
        std::uint32_t* const counts = &perChunk[chunk * buckets];
        const auto end = chunkBegin(chunk + 1);
        for (std::uint32_t i = chunkBegin(chunk); i < end; ++i) {
            const auto bucket = static_cast<std::uint8_t>(draws() >> (32 - bucketBits));
            label[i] = bucket;
            ++counts[bucket];
        }
    });

    // Bucket b starts after every smaller bucket; within it, chunk c's points
    // follow those of the chunks before c.
    std::vector<std::uint32_t> bucketStart(std::size_t{buckets} + 1, 0);
    std::vector<std::uint32_t> next(perChunk.size());
    std::uint32_t position = 0;
    for (std::uint32_t bucket = 0; bucket < buckets; ++bucket) {
        bucketStart[bucket] = position;
        for (std::uint32_t chunk = 0; chunk < buckets; ++chunk) {
            next[std::size_t{chunk} * buckets + bucket] = position;
            position += perChunk[std::size_t{chunk} * buckets + bucket];
        }
    }
    bucketStart[buckets] = count;

    Point* const into = dealt.data();
    RunInParallel(buckets, [&](std::size_t chunk) {
        std::uint32_t* const slot = &next[chunk * buckets];
        const auto end = chunkBegin(chunk + 1);
        for (std::uint32_t i = chunkBegin(chunk); i < end; ++i) into[slot[label[i]]++] = points[i];
    });
    RunInParallel(buckets, [&](std::size_t bucket) {
        const std::uint32_t begin = bucketStart[bucket];
        const std::uint32_t size = bucketStart[bucket + 1] - begin;
        ShufflePointsWithSeed(into + begin, size, seeds[buckets + bucket]);
        std::memcpy(points + begin, into + begin, std::size_t{size} * sizeof(Point));
    });
}

}  // namespace nebu
