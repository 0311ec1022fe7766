/*
 * Drives a worker pool through its public calls: workers are started, tasks are queued singly or
 * as a batch, and after WaitUntilIdle, a stop or the pool's destruction the counters left by the
 * tasks are compared. The tasks refer to locals of the test, so one of those waits has to come
 * before the locals go. Where overlap matters, tasks hold each other up on a promise or a
 * condition variable, mostly with a limit of ten seconds, so that a failure shows as a low count
 * and not as a hang. The last test uses the pool shared by the process.
 */
#include "reader/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace nebu;

TEST(WorkerPool, WaitUntilIdleReturnsAfterEveryTaskFinished) {
    constexpr int kTasks = 40;
    WorkerPool pool;
    pool.StartWorkers(4);
    std::atomic<int> finished{0};
    // Tasks 0, 8, 16, 24 and 32 are the slow ones. While task 32 sleeps its 50 ms, the other
    // workers clear the seven short tasks behind it, so a wait that looked only at the queue would
    // return with 39 finished.
    for (int i = 0; i < kTasks; ++i) {
        pool.EnqueueTask([&finished, i] {
            // Some tasks are still running when the queue is already empty.
            std::this_thread::sleep_for(std::chrono::milliseconds(i % 8 == 0 ? 50 : 1));
            ++finished;
        });
    }
    pool.WaitUntilIdle();
    EXPECT_EQ(finished, kTasks);
}

TEST(WorkerPool, TasksRunFirstInFirstOut) {
    WorkerPool pool;
    pool.StartWorkers(1);
    // Needs no lock: the only worker writes it, and the test reads it after the wait.
    std::vector<int> order;
    for (int i = 0; i < 20; ++i) pool.EnqueueTask([&order, i] { order.push_back(i); });
    pool.WaitUntilIdle();
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
}

TEST(WorkerPool, BatchesReachEveryWorkerWhetherLookingOrAsleep) {
    constexpr int kWorkers = 4;
    WorkerPool pool;
    pool.StartWorkers(kWorkers);
    // Each task of a batch waits for all of them to run at once, which only
    // happens when the batch woke every worker. Right after the last batch
    // the workers still look for work; some milliseconds later they sleep.
    for (const int pause : {0, 0, 20, 20}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        std::mutex mutex;
        std::condition_variable arrivedChanged;
        int arrived = 0;
        std::atomic<int> met{0};
        std::vector<std::function<void()>> batch;
        for (int i = 0; i < kWorkers; ++i) {
            batch.emplace_back([&] {
                std::unique_lock<std::mutex> lock(mutex);
                ++arrived;
                arrivedChanged.notify_all();
                // The last task to arrive finds the condition already true. If a worker was not
                // woken, the tasks that did run time out and are not counted in met.
                if (arrivedChanged.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == kWorkers; })) ++met;
            });
        }
        pool.EnqueueTasks(batch);
        // The batch is taken over: the caller's vector comes back empty.
        EXPECT_TRUE(batch.empty());
        pool.WaitUntilIdle();
        EXPECT_EQ(met, kWorkers) << "after a pause of " << pause << " ms";
    }

    // A batch keeps its order.
    WorkerPool single;
    single.StartWorkers(1);
    std::vector<int> order;
    std::vector<std::function<void()>> batch;
    for (int i = 0; i < 10; ++i) batch.emplace_back([&order, i] { order.push_back(i); });
    single.EnqueueTasks(batch);
    single.WaitUntilIdle();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(WorkerPool, RunsNoMoreTasksAtOnceThanHardwareThreads) {
    const auto hardware = static_cast<int>(std::thread::hardware_concurrency());
    if (hardware < 1) GTEST_SKIP() << "hardware threads unknown";
    // A stall wait far beyond the test keeps the extra workers asleep.
    WorkerPool pool(std::chrono::minutes(10));
    pool.StartWorkers(hardware + 3);
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> finished{0};
    std::vector<std::function<void()>> batch;
    // With 4 hardware threads this makes 15 tasks for 7 workers, so there is always enough queued
    // to tempt the three extra ones.
    for (int i = 0; i < 3 * hardware + 3; ++i) {
        batch.emplace_back([&] {
            const int now = ++running;
            int seen = most.load();
            // Raises most to now unless it is already as high. A failed exchange reloads seen, so
            // the loop ends once another task has stored an equal or larger value.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // Keeps tasks overlapping long enough for an extra worker to show up in running.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            --running;
            ++finished;
        });
    }
    pool.EnqueueTasks(batch);
    pool.WaitUntilIdle();
    EXPECT_EQ(finished, 3 * hardware + 3);
    EXPECT_LE(most, hardware);
}

TEST(WorkerPool, TasksThatWaitForEachOtherRunBeyondTheHardwareThreads) {
    // Tasks that block keep the queue from moving: the workers beyond the
    // running limit join in, so tasks that can only end together all run.
    const int hardware = std::max(static_cast<int>(std::thread::hardware_concurrency()), 1);
    // Two more than the running limit: with 4 hardware threads, 6 tasks that each wait for all 6.
    const int count = hardware + 2;
    for (const bool together : {true, false}) {
        WorkerPool pool;
        pool.StartWorkers(count);
        // These locals are destroyed before the pool, so the tasks must have finished by the end
        // of each round; WaitUntilIdle sees to that.
        std::mutex mutex;
        std::condition_variable arrivedChanged;
        int arrived = 0;
        std::atomic<int> met{0};
        std::vector<std::function<void()>> batch;
        for (int i = 0; i < count; ++i) {
            auto task = [&] {
                std::unique_lock<std::mutex> lock(mutex);
                ++arrived;
                arrivedChanged.notify_all();
                if (arrivedChanged.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == count; })) ++met;
            };
            if (together) {
                batch.emplace_back(task);
            } else {
                pool.EnqueueTask(task);
            }
        }
        // In the second round the batch is still empty, as the tasks were queued one by one, so
        // this call adds nothing.
        pool.EnqueueTasks(batch);
        pool.WaitUntilIdle();
        EXPECT_EQ(met, count) << (together ? "queued as one batch" : "queued one by one");
    }
}

TEST(WorkerPool, StopJoinsAndLeavesQueuedTasksForTheNextStart) {
    WorkerPool pool;
    pool.StartWorkers(1);
    std::promise<void> started;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<bool> blockerDone{false};
    pool.EnqueueTask([&started, opened, &blockerDone] {
        started.set_value();
        opened.wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        blockerDone = true;
    });
    // Once the blocker is known to run, it occupies the only worker, and the five tasks queued
    // next cannot start before the stop.
    started.get_future().wait();
    std::atomic<int> queuedRan{0};
    for (int i = 0; i < 5; ++i) pool.EnqueueTask([&queuedRan] { ++queuedRan; });

    // StopWorkers does not return while the blocker runs, so it needs a thread of its own; this
    // one has to open the gate.
    auto stopped = std::async(std::launch::async, [&pool] { pool.StopWorkers(); });
    // Orders the stop before the running task ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gate.set_value();
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The blocker sets its flag 20 ms after the gate opens, so seeing it set shows that the stop
    // waited for the task to end.
    EXPECT_TRUE(blockerDone);
    EXPECT_EQ(queuedRan, 0);
    EXPECT_FALSE(pool.HasThreads());

    // Starting again after a stop may use another number of workers, and they pick up the five
    // tasks left in the queue.
    pool.StartWorkers(2);
    EXPECT_EQ(pool.ThreadCount(), 2u);
    pool.WaitUntilIdle();
    EXPECT_EQ(queuedRan, 5);
}

TEST(WorkerPool, ThreadCountAfterStarts) {
    struct Case {
        int first;
        int second;
        std::size_t threads;
    };
    // A start counts only while the pool has no threads: 3 then 5 stays at 3. Zero or a negative
    // number starts none, so the next start still takes effect.
    const Case cases[] = {
        {3, 5, 3},
        {1, 8, 1},
        {0, 0, 0},
        {-1, 0, 0},
        // A pool without threads can still be started.
        {0, 2, 2},
        {-4, 3, 3},
    };
    for (const Case& c : cases) {
        WorkerPool pool;
        pool.StartWorkers(c.first);
        pool.StartWorkers(c.second);
        EXPECT_EQ(pool.ThreadCount(), c.threads) << c.first << " then " << c.second;
        EXPECT_EQ(pool.HasThreads(), c.threads > 0) << c.first << " then " << c.second;
    }
}

TEST(WorkerPool, ThrowingTaskDoesNotStopThePool) {
    WorkerPool pool;
    pool.StartWorkers(1);
    std::atomic<int> ran{0};
    pool.EnqueueTask([] { throw std::runtime_error("read failed"); });
    // Throws something not derived from std::exception, so catching only that type would not be
    // enough. The third task then has to run on the same single worker.
    pool.EnqueueTask([] { throw 7; });
    pool.EnqueueTask([&ran] { ++ran; });
    pool.WaitUntilIdle();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(pool.ThreadCount(), 1u);
}

TEST(WorkerPool, DestructorJoinsTheRunningTask) {
    std::atomic<bool> done{false};
    {
        WorkerPool pool;
        pool.StartWorkers(1);
        std::promise<void> started;
        pool.EnqueueTask([&started, &done] {
            started.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            done = true;
        });
        // Makes sure the task is running when the scope ends; one still in the queue need not be
        // run by the destructor.
        started.get_future().wait();
    }
    EXPECT_TRUE(done);
}

TEST(WorkerPool, DefaultWorkerCountFollowsTheHardware) {
    const unsigned hardware = std::thread::hardware_concurrency();
    // Twice the hardware threads, at most 32, and 2 when the number is unknown: 1 gives 2, 4 gives
    // 8, and 24 would give 48 but is held at 32.
    const int expected = hardware == 0 ? 2 : static_cast<int>(std::min(2u * hardware, 32u));
    EXPECT_EQ(DefaultWorkerCount(), expected);
    EXPECT_GE(DefaultWorkerCount(), 2);
    EXPECT_LE(DefaultWorkerCount(), 32);
}

TEST(WorkerPool, ProcessPoolRunsWithDefaultWorkerCount) {
    WorkerPool& pool = ProcessWorkerPool();
    EXPECT_EQ(&ProcessWorkerPool(), &pool);
    // The last reader of a test before this one may have stopped the workers;
    // starting them again gives the default count.
    pool.StartWorkers(DefaultWorkerCount());
    // Holds whether or not the pool was already running: a start on a running pool changes
    // nothing, and a stopped one gets the default count.
    ASSERT_EQ(pool.ThreadCount(), static_cast<std::size_t>(DefaultWorkerCount()));
    std::atomic<int> ran{0};
    for (int i = 0; i < 8; ++i) pool.EnqueueTask([&ran] { ++ran; });
    pool.WaitUntilIdle();
    EXPECT_EQ(ran, 8);
}

}  // namespace
