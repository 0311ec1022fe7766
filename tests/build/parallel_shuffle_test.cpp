#include "build/parallel_shuffle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "foundation/compute_pool.h"
#include "support/chosen_threads.h"

namespace {

using nebu::test::ChosenThreads;

using namespace nebu;

// Points that carry their index in x and, as a check on whole moves, in the
// colour too.
std::vector<Point> IndexedPoints(std::uint32_t count) {
    std::vector<Point> points(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        points[i] = Point{static_cast<float>(i), 1.0f, 2.0f,
                          qkbase::HNormalRGB::FromColour(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 7)};
    }
    return points;
}

std::vector<std::uint32_t> Sources(const std::vector<Point>& points) {
    std::vector<std::uint32_t> sources;
    for (const Point& point : points) {
        const auto source = static_cast<std::uint32_t>(point.x);
        EXPECT_EQ(point.attribute.red, static_cast<std::uint8_t>(source));
        EXPECT_EQ(point.attribute.green, static_cast<std::uint8_t>(source >> 8));
        sources.push_back(source);
    }
    return sources;
}

TEST(ParallelShuffle, EveryPointStaysOnceWhateverTheThreads) {
    for (const unsigned threads : {1u, 3u, 16u}) {
        ChosenThreads chosen(threads);
        for (const std::uint32_t count : {0u, 1u, 32767u, 32768u, 65536u, 100003u, 262144u}) {
            SCOPED_TRACE(testing::Message() << count << " points, " << threads << " threads");
            std::vector<Point> points = IndexedPoints(count);
            ShuffleRandomly(points.data(), count);
            std::vector<std::uint32_t> sources = Sources(points);
            if (count > 1) {
                EXPECT_FALSE(std::is_sorted(sources.begin(), sources.end()));
            }
            std::sort(sources.begin(), sources.end());
            std::vector<std::uint32_t> all(count);
            std::iota(all.begin(), all.end(), 0u);
            ASSERT_EQ(sources, all);
        }
    }
}

// Where sampled points land, in 16 equal ranges of positions, must be even;
// and two points next to each other before the shuffle must share a range
// no more often than any two points do (a dealing that kept chunks together
// would show here).
TEST(ParallelShuffle, PositionsAreUniform) {
    ChosenThreads chosen(8);
    constexpr std::uint32_t kCount = 40000;
    constexpr std::uint32_t kBins = 16;
    constexpr int kRuns = 300;
    constexpr std::uint32_t kStride = 625;  // 64 sampled points a run
    std::vector<double> perBin(kBins, 0);
    double neighboursTogether = 0;
    double samples = 0;
    std::vector<std::uint32_t> positionOf(kCount);
    for (int run = 0; run < kRuns; ++run) {
        std::vector<Point> points = IndexedPoints(kCount);
        ShuffleRandomly(points.data(), kCount);
        for (std::uint32_t at = 0; at < kCount; ++at) positionOf[static_cast<std::uint32_t>(points[at].x)] = at;
        for (std::uint32_t source = 0; source + 1 < kCount; source += kStride) {
            const std::uint32_t bin = positionOf[source] * kBins / kCount;
            ++perBin[bin];
            neighboursTogether += bin == positionOf[source + 1] * kBins / kCount ? 1 : 0;
            ++samples;
        }
    }
    const double expected = samples / kBins;
    double chiSquare = 0;
    for (const double observed : perBin) chiSquare += (observed - expected) * (observed - expected) / expected;
    // 15 degrees of freedom: 60 is passed by chance less than once in ten million runs.
    EXPECT_LT(chiSquare, 60.0);
    const double spread = std::sqrt(samples * (1.0 / kBins) * (1.0 - 1.0 / kBins));
    EXPECT_NEAR(neighboursTogether, samples / kBins, 7 * spread);
}

}  // namespace
