#include "foundation/compute_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace nebu {
namespace {

// One RunInParallel call: pieces are claimed by index from `next`.
struct Job {
    const std::function<void(std::size_t)>* piece = nullptr;
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> finished{0};
    std::mutex doneMutex;
    std::condition_variable done;
    std::exception_ptr error;
    std::size_t errorIndex = 0;

    // Claims and runs pieces until none is left to claim.
    void RunPieces() {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= count) return;
            try {
                (*piece)(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(doneMutex);
                if (!error || i < errorIndex) {
                    error = std::current_exception();
                    errorIndex = i;
                }
            }
            if (finished.fetch_add(1) + 1 == count) {
                std::lock_guard<std::mutex> lock(doneMutex);
                done.notify_all();
            }
        }
    }
};

class ComputePool {
public:
    ~ComputePool() { Stop(); }

    void Run(std::size_t count, const std::function<void(std::size_t)>& piece) {
        const unsigned threads = ThreadCount();
        if (threads <= 1 || count <= 1) {
            for (std::size_t i = 0; i < count; ++i) piece(i);
            return;
        }
        auto job = std::make_shared<Job>();
        job->piece = &piece;
        job->count = count;
        {
            std::lock_guard<std::mutex> lock(mutex);
            StartLocked(threads - 1);
            // One entry per helper that could usefully join.
            const std::size_t helpers = std::min<std::size_t>(count - 1, workers.size());
            for (std::size_t k = 0; k < helpers; ++k) queue.push_back(job);
        }
        workAvailable.notify_all();
        job->RunPieces();
        std::unique_lock<std::mutex> lock(job->doneMutex);
        job->done.wait(lock, [&] { return job->finished.load() == job->count; });
        if (job->error) std::rethrow_exception(job->error);
    }

    unsigned ThreadCount() {
        const unsigned set = chosenThreads.load();
        if (set != 0) return set;
        return std::max(std::thread::hardware_concurrency(), 1u);
    }

    void SetThreadCount(unsigned count) { chosenThreads.store(count); }

private:
    void StartLocked(unsigned wanted) {
        while (workers.size() < wanted) workers.emplace_back([this] { Work(); });
    }

    void Work() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            workAvailable.wait(lock, [&] { return stopping || !queue.empty(); });
            if (stopping) return;
            std::shared_ptr<Job> job = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            job->RunPieces();
            job.reset();
            lock.lock();
        }
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        workAvailable.notify_all();
        for (std::thread& worker : workers) worker.join();
        workers.clear();
    }

    std::mutex mutex;
    std::condition_variable workAvailable;
    std::deque<std::shared_ptr<Job>> queue;
    std::vector<std::thread> workers;
    bool stopping = false;
    std::atomic<unsigned> chosenThreads{0};
};

ComputePool& Pool() {
    static ComputePool pool;
    return pool;
}

}  // namespace

void RunInParallel(std::size_t count, const std::function<void(std::size_t)>& piece) { Pool().Run(count, piece); }

unsigned ComputeThreadCount() { return Pool().ThreadCount(); }

void SetComputeThreadCount(unsigned count) { Pool().SetThreadCount(count); }

}  // namespace nebu
