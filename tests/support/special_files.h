// Things a path can name besides a regular file, for tests that check they are
// refused, and a way to run a call that a regression would leave waiting on a
// FIFO forever, so that the test fails instead of hanging the suite. FIFOs
// exist on POSIX systems only.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#if !NEBUAPI_TESTS_ON_WINDOWS
#include <sys/stat.h>
#endif

namespace nebu::test {

constexpr bool kSystemHasFifos = !NEBUAPI_TESTS_ON_WINDOWS;

// How soon a refusal must come: far below the 10 s that NEBUInFile spends
// retrying a file that is held, far above what a refusal itself takes.
constexpr std::chrono::milliseconds kAtOnce{500};

// Creates a FIFO; false where the system has none.
inline bool MakeFifo(const std::filesystem::path& path) {
#if NEBUAPI_TESTS_ON_WINDOWS
    static_cast<void>(path);
    return false;
#else
    return ::mkfifo(path.c_str(), 0600) == 0;
#endif
}

// A character device every system of the suite has.
inline std::wstring CharacterDevice() { return kSystemHasFifos ? L"/dev/zero" : L"NUL"; }

// Runs `call` on a thread of its own; true when it returned within `limit`.
// A call still running then is released: each of `fifos` is opened for
// writing and closed again, over and over until the call returns, which ends
// any open or read waiting on one. (Opening a FIFO for reading and writing at
// once never waits.)
inline bool ReturnsWithin(std::chrono::milliseconds limit, const std::vector<std::filesystem::path>& fifos,
                          const std::function<void()>& call) {
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        call();
        returned = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!returned && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool inTime = returned;
    while (!returned) {
        for (const auto& fifo : fifos) std::fstream(fifo, std::ios::in | std::ios::out);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    worker.join();
    return inTime;
}

}  // namespace nebu::test
