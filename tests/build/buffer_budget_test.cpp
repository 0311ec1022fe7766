#include "build/buffer_budget.h"

#include "foundation/platform.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using namespace nebu;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

TEST(BufferBudget, PointsForMemoryAndFraction) {
    struct Case {
        std::uint64_t total;
        double fraction;
        std::uint64_t points;
    };
    const Case cases[] = {
        {32 * kGiB, 0.5, 429496729},
        {4 * kGiB, 0.5, 107374182},
        {4 * kGiB, 0.0, 0},
        {16 * kGiB, 0.25, 214748364},
        // 59.5 bytes count as 59, not 60.
        {119, 0.5, 2},
        {20, 1.0, 1},
        {19, 1.0, 0},
        // The bytes are capped at 8 GiB.
        {8 * kGiB, 1.0, 429496729},
        {8 * kGiB + 20, 1.0, 429496729},
        {64 * kGiB, 0.9, 429496729},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BufferedPointsFor(c.total, c.fraction), c.points) << c.total << " bytes, fraction " << c.fraction;
    }
}

TEST(BufferBudget, MachineBudgetUsesThePhysicalMemory) {
    const std::uint64_t total = SystemPlatform().TotalPhysicalMemory();
    for (double fraction : {0.0, 0.1, 0.5, 1.0}) {
        EXPECT_EQ(MaxBufferedPoints(fraction), BufferedPointsFor(total, fraction)) << "fraction " << fraction;
    }
}

}  // namespace
