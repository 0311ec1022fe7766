#include "foundation/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

using namespace nebu;

TEST(PlatformMemory, ReservesCommitsOnDemandAndReleases) {
    Platform& platform = SystemPlatform();
    constexpr std::size_t kReserved = std::size_t{1} << 30;
    constexpr std::size_t kStep = std::size_t{1} << 20;
    auto* base = static_cast<unsigned char*>(platform.ReserveMemory(kReserved));
    ASSERT_NE(base, nullptr);

    ASSERT_TRUE(platform.CommitMemory(base, kStep));
    EXPECT_TRUE(std::all_of(base, base + kStep, [](unsigned char b) { return b == 0; }));
    std::memset(base, 0xAB, kStep);

    // Committing a further stretch, and the first one again, keeps what is there.
    ASSERT_TRUE(platform.CommitMemory(base, 4 * kStep));
    EXPECT_EQ(base[kStep - 1], 0xAB);
    EXPECT_EQ(base[kStep], 0);
    base[4 * kStep - 1] = 1;

    platform.ReleaseMemory(base, kReserved);
}

TEST(PlatformMemory, KnowsThePhysicalMemory) {
    EXPECT_GT(SystemPlatform().TotalPhysicalMemory(), std::uint64_t{64} << 20);
}

}  // namespace
