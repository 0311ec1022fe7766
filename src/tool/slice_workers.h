// A few threads of the tool's own that run the slices of one job at a time,
// while the thread that hands them the job goes on with other work, and
// then, waiting for the job, takes on the slices not yet begun.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace nebutool {

class SliceWorkers {
public:
    // At least one thread.
    explicit SliceWorkers(unsigned threads);
    // Waits for the job in hand, then ends the threads.
    ~SliceWorkers();
    SliceWorkers(const SliceWorkers&) = delete;
    SliceWorkers& operator=(const SliceWorkers&) = delete;

    unsigned Threads() const { return static_cast<unsigned>(threads_.size()); }

    // Runs work(0) to work(slices - 1) on the threads, in any order, and
    // returns at once. One job at a time: Wait for it before the next.
    void Start(std::size_t slices, std::function<void(std::size_t)> work);
    // Runs the slices no thread has begun, then returns when every slice of
    // the job has run; rethrows the first exception a slice threw.
    void Wait();

private:
    void Work();
    // Runs the next slice, the lock released meanwhile.
    void RunSlice(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::function<void(std::size_t)> work_;
    std::size_t slices_ = 0;
    std::size_t next_ = 0;      // the next slice to hand out
    std::size_t finished_ = 0;  // slices run
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::vector<std::thread> threads_;
};

}  // namespace nebutool
