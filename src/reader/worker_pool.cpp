#include "reader/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace nebu {

WorkerPool::~WorkerPool() {
    StopWorkers();
}

void WorkerPool::StartWorkers(int count) {
    if (HasThreads()) return;
    {
        std::lock_guard<std::mutex> lock(poolMutex);
        stopping = false;
    }
    if (count < 1) return;
    threads.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) threads.emplace_back(&WorkerPool::RunWorker, this);
}

void WorkerPool::EnqueueTask(std::function<void()> task) {
    std::vector<std::function<void()>> one;
    one.push_back(std::move(task));
    EnqueueTasks(one);
}

void WorkerPool::EnqueueTasks(std::vector<std::function<void()>>& batch) {
    if (batch.empty()) return;
    std::size_t wakes = 0;
    {
        std::lock_guard<std::mutex> lock(poolMutex);
        for (std::function<void()>& task : batch) tasks.push_back(std::move(task));
        queued.store(tasks.size(), std::memory_order_relaxed);
        // Workers still looking for work find it without being woken.
        const auto looking = static_cast<std::size_t>(lookers);
        if (tasks.size() > looking) wakes = std::min(tasks.size() - looking, static_cast<std::size_t>(sleepers));
    }
    batch.clear();
    for (std::size_t i = 0; i < wakes; ++i) workAvailable.notify_one();
}

void WorkerPool::WaitUntilIdle() {
    std::unique_lock<std::mutex> lock(poolMutex);
    // Workers lower activeTasks without the mutex, so a wake can come between
    // a look and the wait; the deadline makes up for it.
    while (!tasks.empty() || activeTasks >= 1) {
        workDone.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
    }
}

void WorkerPool::StopWorkers() {
    {
        std::lock_guard<std::mutex> lock(poolMutex);
        if (!stopping) stopping = true;
    }
    workAvailable.notify_all();
    for (std::thread& thread : threads) thread.join();
    threads.clear();
}

bool WorkerPool::LookForWork(std::unique_lock<std::mutex>& lock) {
    const auto until = std::chrono::steady_clock::now() + kLookBeforeSleep;
    do {
        std::this_thread::yield();
        // Only a free mutex is taken: lookers that queue up on it would
        // sleep in turn and hand it on one wake-up at a time.
        if (queued.load(std::memory_order_relaxed) != 0 && lock.try_lock()) return true;
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

void WorkerPool::RunWorker() {
    std::unique_lock<std::mutex> lock(poolMutex);
    while (!stopping) {
        if (tasks.empty()) {
            // Requests queue their tasks in bursts a few microseconds apart:
            // a worker that looks a little before it sleeps spares both the
            // wake-up and the sleep.
            ++lookers;
            lock.unlock();
            const bool found = LookForWork(lock);
            if (!found) lock.lock();
            --lookers;
            if (found || !tasks.empty() || stopping) continue;
            ++sleepers;
            workAvailable.wait(lock, [this] { return !tasks.empty() || stopping; });
            --sleepers;
            continue;
        }
        ++activeTasks;
        {
            // Counted as active before it leaves the queue, so WaitUntilIdle
            // always finds it in one place or the other; destroyed before it
            // stops counting, so what it holds is gone once WaitUntilIdle returns.
            std::function<void()> task = std::move(tasks.front());
            tasks.pop_front();
            queued.store(tasks.size(), std::memory_order_relaxed);
            lock.unlock();
            // Tasks report through their own results; an exception that
            // escaped one would end the process if it left this thread.
            try {
                task();
            } catch (...) {
            }
        }
        --activeTasks;
        workDone.notify_all();
        lock.lock();
    }
}

int DefaultWorkerCount() {
    const unsigned hardware = std::thread::hardware_concurrency();
    if (hardware == 0) return 2;
    return static_cast<int>(std::min(2u * hardware, 32u));
}

namespace {

// Starts the pool as part of its creation, so the first caller of
// ProcessWorkerPool finds it running.
struct StartedWorkerPool {
    StartedWorkerPool() { pool.StartWorkers(DefaultWorkerCount()); }
    WorkerPool pool;
};

}  // namespace

WorkerPool& ProcessWorkerPool() {
    static StartedWorkerPool process;
    return process.pool;
}

}  // namespace nebu
