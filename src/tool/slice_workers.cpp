/*
 * Shares out one job's slices through a counter guarded by a mutex. Start sets the job and wakes
 * the threads; they and the thread in Wait claim indices from the same counter in RunSlice, and
 * Wait then sleeps until as many slices have finished as the job has.
 */
#include "slice_workers.h"

#include <algorithm>
#include <utility>

namespace nebutool {

SliceWorkers::SliceWorkers(unsigned threads) {
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) threads_.emplace_back([this] { Work(); });
}

SliceWorkers::~SliceWorkers() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return finished_ == slices_; });
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void SliceWorkers::Start(std::size_t slices, std::function<void(std::size_t)> work) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        work_ = std::move(work);
        slices_ = slices;
        next_ = 0;
        finished_ = 0;
        failure_ = nullptr;
    }
    wake_.notify_all();
}

void SliceWorkers::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (next_ < slices_) RunSlice(lock);
    done_.wait(lock, [&] { return finished_ == slices_; });
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void SliceWorkers::Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return next_ < slices_ || stopping_; });
        // The wait ended with no slice left to claim, so the threads are being stopped.
        if (next_ >= slices_) return;
        RunSlice(lock);
    }
}

void SliceWorkers::RunSlice(std::unique_lock<std::mutex>& lock) {
    const std::size_t slice = next_++;
    lock.unlock();
    std::exception_ptr thrown;
    try {
        // Read without the lock, which holds only as long as Start is not called before every
        // slice has finished.
        work_(slice);
    } catch (...) {
        thrown = std::current_exception();
    }
    lock.lock();
    if (thrown && !failure_) failure_ = thrown;
    if (++finished_ == slices_) done_.notify_all();
}

}  // namespace nebutool
