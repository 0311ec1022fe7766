/*
 * Checks that a range is cut into one chunk per hardware thread, that the calling thread takes the
 * last chunk, and that the call returns only when all chunks are done. Exceptions are held back
 * until then, and the earliest chunk's exception is the one rethrown.
 */
#include "foundation/parallel_for.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace nebu;

constexpr std::size_t kSizes[] = {0, 1, 2, 7, 1000, 100003};

std::size_t ExpectedChunks(std::size_t count) {
    // The standard allows hardware_concurrency to return 0, hence the floor of 1. No chunk may be
    // empty, so 2 elements on 8 threads make 2 chunks.
    return std::min<std::size_t>(std::max(std::thread::hardware_concurrency(), 1u), count);
}

TEST(ParallelFor, VisitsEveryElementExactlyOnce) {
    for (std::size_t size : kSizes) {
        std::vector<std::atomic<int>> elements(size);
        ParallelForEach(elements.begin(), elements.end(), [](std::atomic<int>& visits) { ++visits; });
        std::vector<std::atomic<int>> indices(size);
        ParallelForIndex(size, [&indices](std::size_t i) { ++indices[i]; });
        for (std::size_t i = 0; i < size; ++i) {
            ASSERT_EQ(elements[i], 1) << "element " << i << " of " << size;
            ASSERT_EQ(indices[i], 1) << "index " << i << " of " << size;
        }
    }
}

TEST(ParallelFor, NegativeCountDoesNothing) {
    std::atomic<int> calls{0};
    // A signed count must be tested before any conversion to unsigned, where -5 would become
    // enormous.
    ParallelForIndex(-5, [&calls](int) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST(ParallelFor, ChunksAreEvenAndTheLastRunsOnTheCaller) {
    for (std::size_t size : kSizes) {
        if (size == 0) continue;
        // Guards the map, which all chunks update.
        std::mutex mutex;
        std::map<std::thread::id, std::size_t> perThread;
        std::vector<int> elements(size);
        ParallelForEach(elements.begin(), elements.end(), [&](int&) {
            std::lock_guard<std::mutex> lock(mutex);
            ++perThread[std::this_thread::get_id()];
        });
        // Threads of unfinished chunks are all alive at once, so their ids differ.
        EXPECT_EQ(perThread.size(), ExpectedChunks(size)) << size << " elements";
        EXPECT_EQ(perThread.count(std::this_thread::get_id()), 1u) << size << " elements";
        const auto [fewest, most] = std::minmax_element(perThread.begin(), perThread.end(),
                                                        [](const auto& a, const auto& b) { return a.second < b.second; });
        // With 4 threads, 7 elements split as 2, 2, 2 and 1.
        EXPECT_LE(most->second - fewest->second, 1u) << size << " elements";
    }
}

// Not derived from std::exception, so catching it shows that the original type survives the thread
// change.
struct ElementError {
    std::size_t index;
};

TEST(ParallelFor, ExceptionReachesTheCallerAfterEveryChunkFinished) {
    constexpr std::size_t kCount = 1000;
    std::vector<std::atomic<int>> visits(kCount);
    try {
        ParallelForIndex(kCount, [&visits](std::size_t i) {
            // The first chunk is the slowest; the throw comes from the last.
            if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ++visits[i];
            // Throws after counting the final element, so nothing is skipped and all 1000 visits
            // can be expected. An early return would leave element 0 uncounted.
            if (i == kCount - 1) throw ElementError{i};
        });
        FAIL() << "no exception";
    } catch (const ElementError& error) {
        EXPECT_EQ(error.index, kCount - 1);
    }
    for (std::size_t i = 0; i < kCount; ++i) ASSERT_EQ(visits[i], 1) << "element " << i;
}

TEST(ParallelFor, ExceptionOfTheEarliestChunkWins) {
    std::vector<std::size_t> elements(1000);
    for (std::size_t i = 0; i < elements.size(); ++i) elements[i] = i;
    try {
        ParallelForEach(elements.begin(), elements.end(), [](std::size_t index) {
            // Later chunks throw first.
            std::this_thread::sleep_for(std::chrono::milliseconds(index == 0 ? 100 : 0));
            // Each chunk fails at its first element, so the index tells which chunk's exception
            // arrived. Position decides, not time: chunk 0 throws last and still wins.
            throw ElementError{index};
        });
        FAIL() << "no exception";
    } catch (const ElementError& error) {
        EXPECT_EQ(error.index, 0u);
    }
}

}  // namespace
