// Waits for what another thread does: writes into a writer's temporary file
// go on behind its caller.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace nebu::test {

// Whether `condition` holds within `limit`, asked every millisecond.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace nebu::test
