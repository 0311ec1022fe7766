#include "connection_threads.h"

#include <system_error>
#include <utility>

namespace nebutool {

ConnectionThreads::ConnectionThreads(std::size_t most, std::chrono::milliseconds idleTime)
    : most_(most == 0 ? 1 : most), idleTime_(idleTime) {}

ConnectionThreads::~ConnectionThreads() { shutdown(); }

void ConnectionThreads::enqueue(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    JoinFinished();
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && threads_.size() < most_) {
        try {
            std::thread thread([this] { Work(); });
            const std::thread::id id = thread.get_id();
            threads_.emplace(id, std::move(thread));
        } catch (const std::system_error&) {
            // No thread to be had now: the job waits for a busy one.
        }
    }
    wake_.notify_one();
}

void ConnectionThreads::shutdown() {
    std::map<std::thread::id, std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        threads.swap(threads_);
        finished_.clear();
    }
    wake_.notify_all();
    for (auto& entry : threads) entry.second.join();
}

void ConnectionThreads::Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ++idle_;
        const bool woken = wake_.wait_for(lock, idleTime_, [this] { return !jobs_.empty() || stopping_; });
        --idle_;
        if (!woken || jobs_.empty()) break;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
    // Joined by the next enqueue, or by shutdown.
    if (!stopping_) finished_.push_back(std::this_thread::get_id());
}

void ConnectionThreads::JoinFinished() {
    for (const std::thread::id id : finished_) {
        const auto found = threads_.find(id);
        if (found == threads_.end()) continue;
        found->second.join();
        threads_.erase(found);
    }
    finished_.clear();
}

}  // namespace nebutool
