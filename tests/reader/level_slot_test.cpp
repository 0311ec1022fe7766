// A level in flight: the thread that waits for its reads or its delivery
// takes on the ranges that no worker has started, so a level comes whole
// even while every worker is held elsewhere.
#include "reader/level_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/file_ops.h"
#include "format/archive_layout.h"
#include "reader/worker_pool.h"
#include "support/temp_dir.h"

namespace {

using namespace nebu;

TEST(LevelSlot, TheWaitingCallerDoesWhatNoWorkerHasTaken) {
    constexpr std::uint32_t kSpans = 10;
    constexpr std::uint32_t kSpanPoints = 100;
    constexpr std::uint64_t kSpanBytes = std::uint64_t{kSpanPoints} * kPointSize;
    test::TempDir dir;
    std::string bytes(kSpans * kSpanBytes, '\0');
    // i * 13 alone repeats every 256 bytes; the slowly growing second term breaks that up, so
    // bytes read to the wrong place differ.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + i / 509);
    const std::wstring file = dir.WriteFile("level.bin", bytes);

    for (const bool readsFirst : {false, true}) {
        SCOPED_TRACE(readsFirst ? "reads awaited before delivery opens" : "delivery opened at once");
        // Declared before the gate on purpose: if an ASSERT leaves early, the gate is destroyed
        // first, which releases the held worker before the pool's destructor joins it.
        WorkerPool pool;
        pool.StartWorkers(1);
        // The only worker is held until the caller has done everything.
        std::promise<void> gate;
        std::shared_future<void> opened = gate.get_future().share();
        pool.EnqueueTask([opened] { opened.wait(); });

        FileHandle handle = OpenFileForRead(file, true);
        ASSERT_TRUE(handle.IsOpen());
        // Starts with a filler, so that a span handed over before its read does not match the
        // file.
        std::string memory(bytes.size(), '\x5A');
        std::mutex mutex;
        std::vector<int> deliveries(kSpans, 0);
        std::atomic<std::uint32_t> delivered{0};
        LevelSlot slot;
        for (std::uint32_t s = 0; s < kSpans; ++s) slot.Spans().push_back(BlockSpan{s, kSpanPoints, s * kSpanBytes});
        // Two spans to a range: five ranges.
        slot.Plan(2 * kSpanBytes, [&](const BlockSpan* first, const BlockSpan* last) {
            std::lock_guard<std::mutex> lock(mutex);
            for (const BlockSpan* span = first; span != last; ++span) {
                // Only a span whose bytes are already in memory counts as a delivery, while
                // delivered counts them all. The wait below therefore ends even on wrong data, and
                // deliveries shows the fault.
                if (memory.compare(span->position, kSpanBytes, bytes, span->position, kSpanBytes) == 0) ++deliveries[span->block];
                ++delivered;
            }
        });
        ASSERT_EQ(slot.RangeCount(), 5u);

        std::atomic<std::uint32_t> deliveredBeforeOpen{0};
        // Runs on its own thread so that a caller stuck waiting for the held worker becomes a
        // failed check after ten seconds.
        auto caller = std::async(std::launch::async, [&] {
            slot.StartReads(pool, handle, 0, memory.data());
            if (readsFirst) {
                slot.WaitForReads();
                deliveredBeforeOpen = delivered.load();
            }
            slot.OpenDelivery(pool);
            return slot.Join();
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (delivered < kSpans && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Must come before the gate opens, as the worker could deliver the rest afterwards.
        EXPECT_EQ(delivered, kSpans) << "delivered while the worker was held";
        gate.set_value();
        EXPECT_TRUE(caller.get());
        // With the reads awaited first, all data is there, yet nothing may be delivered until
        // OpenDelivery.
        EXPECT_EQ(deliveredBeforeOpen, 0u);
        EXPECT_EQ(deliveries, std::vector<int>(kSpans, 1));
        EXPECT_EQ(memory, bytes);
        CloseFile(handle);
    }
}

}  // namespace
