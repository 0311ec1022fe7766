// Work an input does on a thread of its own before it is read (decoding what
// fits, a pass over its records), which the first read then waits for.
#pragma once

#include <exception>
#include <functional>
#include <thread>
#include <utility>

namespace nebutool {

class AheadWork {
public:
    AheadWork() = default;
    AheadWork(const AheadWork&) = delete;
    AheadWork& operator=(const AheadWork&) = delete;
    // An input destroyed before its read (a build that failed first) still
    // waits for its work, which uses the input.
    ~AheadWork() {
        if (thread_.joinable()) thread_.join();
    }

    void Start(std::function<void()> work) {
        thread_ = std::thread([this, work = std::move(work)] {
            try {
                work();
            } catch (...) {
                failure_ = std::current_exception();
            }
        });
    }

    // Waits for the work, if any was started and not waited for; throws what
    // it threw.
    void Finish() {
        if (!thread_.joinable()) return;
        thread_.join();
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    }

private:
    std::thread thread_;
    std::exception_ptr failure_;
};

}  // namespace nebutool
