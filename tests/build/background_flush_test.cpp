#include "build/background_flush.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/point_types.h"

namespace {

using nebu::Point;
using Tree = nebu::SpatialBucketNode<Point>;

// A writeBlock that lets the blocks through one at a time, as the test opens
// them, and tells which one is waiting: entering block k means the blocks
// before it are written and their leaves freed.
class Gate {
public:
    bool Write(std::uint32_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        sizes.push_back(count);
        changed.notify_all();
        changed.wait(lock, [&] { return opened >= sizes.size(); });
        return true;
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex);
        ++opened;
        changed.notify_all();
    }
    void OpenAll() {
        std::lock_guard<std::mutex> lock(mutex);
        opened = ~std::size_t{0};
        changed.notify_all();
    }
    // Waits until block `block` is entered; its size.
    std::uint32_t Entered(std::size_t block) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return sizes.size() > block; });
        return sizes[block];
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uint32_t> sizes;
    std::size_t opened = 0;
};

// Leaves of about 100,000 points each: random points, none in a leaf too
// small for a block.
void Fill(Tree& tree) {
    std::vector<Point> points(600000);
    std::mt19937 random(3);
    std::uniform_real_distribution<float> coordinate(0.0f, 100.0f);
    for (Point& p : points) p = Point{coordinate(random), coordinate(random), coordinate(random), {}};
    tree.Insert(points.data(), points.size());
}

// An owner waiting for room beside a flush goes on only once the points the
// flush still holds, those buffered beside it and those it adds fit in the
// budget together; a call that never fits waits for the flush's end.
TEST(BackgroundFlush, WaitsForRoomForTheAddedPointsToo) {
    struct Case {
        std::string name;
        double buffered;  // shares of the flush's points
        double adding;
    };
    const Case cases[] = {
        {"adding half the budget", 0.0, 0.5},
        {"a quarter buffered, a quarter added", 0.25, 0.25},
        {"more than the budget", 0.0, 1.01},
    };
    for (const Case& c : cases) {
        Tree cloud;
        Tree small;
        Fill(cloud);
        const std::uint64_t total = cloud.Count();
        ASSERT_GT(cloud.LeafPoints().size(), 3u) << c.name;
        Gate gate;
        nebu::BackgroundFlush<Point> flush;
        flush.Start(cloud, small, false, true, [&](Point*, std::uint32_t count) { return gate.Write(count); });
        ASSERT_EQ(small.Count(), 0u) << c.name;

        const auto buffered = static_cast<std::uint64_t>(c.buffered * static_cast<double>(total));
        const auto adding = static_cast<std::uint64_t>(c.adding * static_cast<double>(total));
        std::mutex mutex;
        bool returned = false;
        std::thread owner([&] {
            flush.WaitForRoom(total, buffered, adding);
            std::lock_guard<std::mutex> lock(mutex);
            returned = true;
        });
        auto hasReturned = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return returned;
        };

        std::uint64_t held = total;
        for (std::size_t block = 0;; ++block) {
            held -= gate.Entered(block);
            gate.Open();
            if (held == 0) break;
            // Block `block + 1` entered: the held count is exact now.
            gate.Entered(block + 1);
            if (held + buffered + adding <= total) break;
            // An owner let go too early shows in the meantime.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_FALSE(hasReturned()) << c.name << ": went on with " << held << " points held";
        }
        gate.OpenAll();
        owner.join();
        EXPECT_TRUE(hasReturned()) << c.name;
        EXPECT_TRUE(flush.Finish()) << c.name;
        EXPECT_EQ(c.adding > 1.0, held == 0) << c.name << ": waited for the end only when it never fits";
    }
}

}  // namespace
