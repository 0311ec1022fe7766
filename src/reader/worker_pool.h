// The pool of threads that run the reader's read and delivery tasks. One pool
// serves the whole process; tests make pools of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace nebu {

// No more workers run tasks at once than there are hardware threads while
// queued tasks keep being taken; the others sleep until the queue stalls.
// Tasks may be queued from any thread. StartWorkers, StopWorkers, HasThreads
// and ThreadCount are called from one controlling thread at a time, never
// from a task.
class WorkerPool {
public:
    // How long queued tasks may wait untaken before workers beyond the
    // running limit join in: the running ones are blocked (a read from the
    // disk, a callback that waits), not busy.
    static constexpr std::chrono::milliseconds kDefaultStallWait{1};

    // Queued tasks that wait `stallWait` untaken bring in workers beyond
    // the running limit.
    explicit WorkerPool(std::chrono::milliseconds stallWait = kDefaultStallWait) : stallWait(stallWait) {}
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool();

    // Creates `count` threads (none when count < 1) unless the pool has
    // threads already. A thread that cannot be created raises
    // std::system_error.
    void StartWorkers(int count);
    // Queues the task at the end; tasks run first in first out.
    void EnqueueTask(std::function<void()> task);
    // Queues the tasks at the end in their order, all at once, and empties
    // `batch`.
    void EnqueueTasks(std::vector<std::function<void()>>& batch);
    // Returns once no task is queued or running. A pool without threads with
    // tasks queued never gets there.
    void WaitUntilIdle();
    // Lets every thread finish the task it runs, then joins them. Tasks still
    // queued stay queued and run after the next StartWorkers.
    void StopWorkers();

    bool HasThreads() const { return !threads.empty(); }
    std::size_t ThreadCount() const { return threads.size(); }

private:
    // How long an idle worker keeps looking for tasks before it sleeps.
    static constexpr std::chrono::microseconds kLookBeforeSleep{200};

    // A wake-up costs the waker about as long as a read of a hundred
    // kilobytes: whoever queues tasks wakes one worker at most, none while
    // some look for work, and each worker that comes to the tasks wakes a
    // few more while tasks are left for them.
    static constexpr int kWakesByQueuer = 1;
    static constexpr int kWakesByWoken = 2;

    void RunWorker();
    // With the mutex held: how many sleepers to wake, at most `most`,
    // counted as waking.
    int WakesWanted(int most);
    // With `lock` held: wakes up to kWakesByWoken more sleepers for the
    // tasks still queued.
    void PassWakesOn(std::unique_lock<std::mutex>& lock);
    // Looks for queued tasks until one comes, then true with `lock` taken,
    // or until the look is over, then false without it.
    bool LookForWork(std::unique_lock<std::mutex>& lock);
    // With the mutex held: whether the worker may take the first task.
    bool MayTakeTask(std::chrono::steady_clock::time_point now) const;
    // With the mutex held: runs the first task, then takes the mutex again.
    void RunFirstTask(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point now);

    const std::chrono::milliseconds stallWait;
    std::vector<std::thread> threads;
    std::deque<std::function<void()>> tasks;
    std::mutex poolMutex;
    std::condition_variable workAvailable;
    std::condition_variable workDone;
    bool stopping = false;
    std::atomic<int> activeTasks{0};
    std::atomic<std::size_t> queued{0};  // tasks.size(), for looks without the mutex
    // Workers that run tasks at once while tasks are taken: one per hardware
    // thread, since more of them only share the cores and each other's caches.
    int runLimit = 0;
    int running = 0;       // workers running a task
    int lookers = 0;       // workers looking for work
    int sleepers = 0;      // workers waiting for workAvailable
    int waking = 0;        // sleepers woken that have not taken the mutex yet
    bool watching = false; // a sleeper waits to see whether the queue stalls
    // When a task was last taken, or queued into an empty queue.
    std::chrono::steady_clock::time_point lastTake;
};

// Twice the hardware threads, at most 32; 2 when the count of hardware
// threads is unknown, since with 0 threads no worker would run the read tasks.
int DefaultWorkerCount();

// The process-wide pool, started with DefaultWorkerCount() threads on first
// use. Its workers are stopped and joined when the library unloads.
WorkerPool& ProcessWorkerPool();

}  // namespace nebu
