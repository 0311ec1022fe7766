#include "reader/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "reader/brief_lock.h"

namespace nebu {

WorkerPool::~WorkerPool() {
    StopWorkers();
}

void WorkerPool::StartWorkers(int count) {
    if (HasThreads()) return;
    const int hardware = static_cast<int>(std::thread::hardware_concurrency());
    {
        std::lock_guard<std::mutex> lock(poolMutex);
        stopping = false;
        runLimit = hardware > 0 ? std::min(count, hardware) : count;
        lastTake = std::chrono::steady_clock::now();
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
    int wakes = 0;
    {
        BriefLock lock(poolMutex);
        if (tasks.empty()) lastTake = std::chrono::steady_clock::now();
        for (std::function<void()>& task : batch) tasks.push_back(std::move(task));
        queued.store(tasks.size(), std::memory_order_relaxed);
        // Workers looking for work hand wakes on as they find it.
        wakes = WakesWanted(lookers > 0 ? 0 : kWakesByQueuer);
    }
    batch.clear();
    for (int i = 0; i < wakes; ++i) workAvailable.notify_one();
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

int WorkerPool::WakesWanted(int most) {
    // Workers looking for work, or woken already, take tasks without another
    // wake; no more are woken than may run at once. While tasks wait beyond
    // that, one more is woken to watch for a stall.
    const int coming = lookers + waking;
    const int idle = sleepers - waking;
    const int places = std::max(runLimit - running - coming, 0);
    const int ready = static_cast<int>(std::min<std::size_t>(tasks.size(), static_cast<std::size_t>(runLimit)));
    int wakes = std::min({std::max(ready - coming, 0), places, idle});
    if (!watching && tasks.size() > static_cast<std::size_t>(coming + wakes) && wakes < idle && wakes == places) ++wakes;
    wakes = std::min(wakes, most);
    waking += wakes;
    return wakes;
}

bool WorkerPool::MayTakeTask(std::chrono::steady_clock::time_point now) const {
    return !tasks.empty() && (running < runLimit || now - lastTake >= stallWait);
}

void WorkerPool::RunFirstTask(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point now) {
    ++running;
    ++activeTasks;
    lastTake = now;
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
    LockBriefly(lock);
    --running;
}

void WorkerPool::PassWakesOn(std::unique_lock<std::mutex>& lock) {
    const int wakes = WakesWanted(kWakesByWoken);
    if (wakes == 0) return;
    lock.unlock();
    for (int i = 0; i < wakes; ++i) workAvailable.notify_one();
    LockBriefly(lock);
}

void WorkerPool::RunWorker() {
    std::unique_lock<std::mutex> lock(poolMutex);
    while (!stopping) {
        const auto now = std::chrono::steady_clock::now();
        if (MayTakeTask(now)) {
            // A worker that finishes a task takes the next one without a
            // sleep and a wake-up in between.
            RunFirstTask(lock, now);
            continue;
        }
        if (tasks.empty()) {
            // Requests queue their tasks in bursts a few microseconds apart:
            // a worker that looks a little before it sleeps spares both the
            // wake-up and the sleep.
            ++lookers;
            lock.unlock();
            const bool found = LookForWork(lock);
            if (!found) LockBriefly(lock);
            --lookers;
            if (!tasks.empty()) PassWakesOn(lock);
            if (found || !tasks.empty() || stopping) continue;
        }
        ++sleepers;
        if (tasks.empty() || watching) {
            workAvailable.wait(lock);
            --sleepers;
            if (waking > 0) --waking;
            PassWakesOn(lock);
            continue;
        }
        // Every running place is taken: one sleeper watches for the queue to
        // stall and joins in if it does; whoever leaves the watch with tasks
        // still queued hands it on.
        watching = true;
        workAvailable.wait_until(lock, lastTake + stallWait);
        watching = false;
        --sleepers;
        if (waking > 0) --waking;
        if (MayTakeTask(std::chrono::steady_clock::now()) && sleepers > waking) {
            ++waking;
            workAvailable.notify_one();
        }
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
