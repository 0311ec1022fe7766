// The threads that serve `nebu serve`'s connections: one per connection as
// they come, up to a cap, instead of a fixed pool that a few clients which
// never finish their requests can fill. A thread left idle for a while ends.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace nebutool {

class ConnectionThreads final : public httplib::TaskQueue {
public:
    // At most `most` threads; one idle for `idleTime` ends.
    ConnectionThreads(std::size_t most, std::chrono::milliseconds idleTime);
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;
    ~ConnectionThreads() override;

    // Runs `job` on an idle thread or a new one; with `most` threads busy it
    // waits for the first to be free.
    void enqueue(std::function<void()> job) override;
    // Runs the jobs still waiting, then joins every thread.
    void shutdown() override;

private:
    void Work();
    void JoinFinished();  // with mutex_ held

    const std::size_t most_;
    const std::chrono::milliseconds idleTime_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::map<std::thread::id, std::thread> threads_;
    std::vector<std::thread::id> finished_;  // threads that have left Work
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace nebutool
