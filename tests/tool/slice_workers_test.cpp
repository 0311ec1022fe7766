// The build's decoding threads: every slice of a job runs once, jobs follow
// one another on the same threads, the waiting thread takes slices on, and
// what a slice throws reaches Wait.
#include "slice_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

TEST(SliceWorkers, EverySliceOfEveryJobRunsOnce) {
    for (const unsigned threads : {1u, 4u}) {
        nebutool::SliceWorkers workers(threads);
        for (const std::size_t slices : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{300}}) {
            std::vector<std::atomic<int>> runs(slices);
            workers.Start(slices, [&](std::size_t slice) { ++runs[slice]; });
            workers.Wait();
            for (std::size_t i = 0; i < slices; ++i) EXPECT_EQ(runs[i], 1) << threads << " threads, slice " << i;
        }
    }
}

// Two slices that each wait for the other to begin run only on two threads
// at once: the one worker and the waiting thread.
TEST(SliceWorkers, TheWaitingThreadRunsSlicesToo) {
    nebutool::SliceWorkers workers(1);
    std::mutex mutex;
    std::condition_variable begun;
    int running = 0;
    std::atomic<int> met{0};
    workers.Start(2, [&](std::size_t) {
        std::unique_lock<std::mutex> lock(mutex);
        ++running;
        begun.notify_all();
        if (begun.wait_for(lock, std::chrono::seconds(10), [&] { return running == 2; })) ++met;
    });
    workers.Wait();
    EXPECT_EQ(met, 2);
}

TEST(SliceWorkers, WaitRethrowsWhatASliceThrewAndTheNextJobRuns) {
    nebutool::SliceWorkers workers(3);
    std::atomic<int> ran{0};
    workers.Start(10, [&](std::size_t slice) {
        ++ran;
        if (slice == 4) throw std::runtime_error("slice 4");
    });
    EXPECT_THROW(workers.Wait(), std::runtime_error);
    EXPECT_EQ(ran, 10);
    workers.Start(5, [&](std::size_t) { ++ran; });
    EXPECT_NO_THROW(workers.Wait());
    EXPECT_EQ(ran, 15);
}

}  // namespace
