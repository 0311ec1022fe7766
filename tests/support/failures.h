// Collecting what went wrong on any thread of a test, and keeping a call that
// waits for itself from hanging the suite.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace nebu::test {

class Failures {
public:
    void Add(const std::string& failure) {
        std::lock_guard<std::mutex> lock(mutex);
        list.push_back(failure);
    }
    // Empty when nothing failed; else the count and the first few.
    std::string Summary() {
        std::lock_guard<std::mutex> lock(mutex);
        if (list.empty()) return "";
        std::string text = std::to_string(list.size()) + " failures, among them:";
        for (std::size_t i = 0; i < list.size() && i < 5; ++i) text += "\n" + list[i];
        return text;
    }

private:
    std::mutex mutex;
    std::vector<std::string> list;
};

// Runs `body`, ending the whole test program if it has not returned in time.
inline void WithinSeconds(int seconds, const std::string& what, const std::function<void()>& body) {
    auto done = std::async(std::launch::async, body);
    if (done.wait_for(std::chrono::seconds(seconds)) == std::future_status::timeout) {
        std::fprintf(stderr, "%s has not returned after %d s: a call waits for itself\n", what.c_str(), seconds);
        std::_Exit(1);
    }
    done.get();
}

}  // namespace nebu::test
