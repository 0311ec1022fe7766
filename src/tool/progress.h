// What a long command tells on stderr: a progress bar (points done, rate,
// time left) when stderr is a terminal, else one summary line at the end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace nebutool {

class Progress {
public:
    // `total` points are expected; 0 when that is not known.
    Progress(std::string what, std::uint64_t total);
    // Counts points done; safe from any thread.
    void Add(std::uint64_t points);
    // The summary line: points, seconds, rate, and where they went.
    void Done(std::uint64_t points, const std::string& where);

private:
    void Draw(std::uint64_t done);

    std::string what;
    std::uint64_t total;
    bool terminal;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point lastDrawn;
    std::atomic<std::uint64_t> done{0};
    std::mutex drawing;
};

// Whether stderr is a terminal.
bool ErrorsGoToTerminal();

}  // namespace nebutool
