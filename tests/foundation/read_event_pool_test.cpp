#include "foundation/read_event_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <vector>

namespace {

using namespace nebu;

TEST(ReadEventPool, SixtyFifthAcquireWaitsForARelease) {
    std::vector<NativeEvent> taken;
    for (std::size_t i = 0; i < kReadEventCount; ++i) taken.push_back(AcquireReadEvent());
    EXPECT_EQ(std::set<NativeEvent>(taken.begin(), taken.end()).size(), kReadEventCount);
    EXPECT_EQ(std::count(taken.begin(), taken.end(), kNoEvent), 0);

    auto waiting = std::async(std::launch::async, [] { return AcquireReadEvent(); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

    const NativeEvent returned = taken.back();
    taken.pop_back();
    ReleaseReadEvent(returned);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), returned);

    ReleaseReadEvent(returned);
    for (NativeEvent event : taken) ReleaseReadEvent(event);
}

TEST(ReadEventPool, EventsComeBackFirstInFirstOut) {
    std::vector<NativeEvent> all;
    for (std::size_t i = 0; i < kReadEventCount; ++i) all.push_back(AcquireReadEvent());
    for (auto it = all.rbegin(); it != all.rend(); ++it) ReleaseReadEvent(*it);
    for (auto it = all.rbegin(); it != all.rend(); ++it) EXPECT_EQ(AcquireReadEvent(), *it);
    for (NativeEvent event : all) ReleaseReadEvent(event);
}

}  // namespace
