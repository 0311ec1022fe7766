/*
 * Checks that a parallel job runs its pieces exactly once, returns after they are done, and passes
 * failures back to the caller. Each test fixes the thread count through ChosenThreads before it
 * starts a job, because the expected order and thread ids depend on that number.
 */
#include "foundation/compute_pool.h"
#include "support/chosen_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using nebu::test::ChosenThreads;

using namespace nebu;

TEST(ComputePool, RunsEveryPieceOnceAcrossThreadCounts) {
    for (const unsigned threads : {1u, 2u, 8u}) {
        ChosenThreads chosen(threads);
        for (const std::size_t count : {0u, 1u, 3u, 1000u}) {
            // Atomic because pieces may run on several threads; the plain loop below relies on the
            // job having finished when the call returns.
            std::vector<std::atomic<int>> runs(count);
            RunInParallel(count, [&](std::size_t i) { ++runs[i]; });
            for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i], 1) << i << " of " << count << ", " << threads;
        }
    }
}

TEST(ComputePool, OneThreadRunsThePiecesInOrderOnTheCaller) {
    ChosenThreads chosen(1);
    // Filled without a lock, which works just because one thread runs all pieces.
    std::vector<std::size_t> order;
    std::set<std::thread::id> callers;
    RunInParallel(50, [&](std::size_t i) {
        order.push_back(i);
        callers.insert(std::this_thread::get_id());
    });
    ASSERT_EQ(order.size(), 50u);
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(callers, std::set<std::thread::id>{std::this_thread::get_id()});
}

// Every pool thread busy in an outer piece that starts a job of its own: the
// callers run their own pieces, so nothing waits for a free thread.
TEST(ComputePool, NestedJobsFinish) {
    ChosenThreads chosen(4);
    std::atomic<int> inner{0};
    RunInParallel(16, [&](std::size_t) { RunInParallel(64, [&](std::size_t) { ++inner; }); });
    EXPECT_EQ(inner, 16 * 64);
}

TEST(ComputePool, TheLowestFailingPieceIsReportedAfterAllRan) {
    ChosenThreads chosen(4);
    std::atomic<int> runs{0};
    try {
        RunInParallel(200, [&](std::size_t i) {
            ++runs;
            // Piece 150 may throw first in time, yet the lower index must win, and neither throw
            // may cancel the remaining pieces.
            if (i == 17 || i == 150) throw std::runtime_error(std::to_string(i));
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "17");
    }
    EXPECT_EQ(runs, 200);
}

}  // namespace
