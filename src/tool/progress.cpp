#include "progress.h"

#include <cstdio>

namespace nebutool {
namespace {

double Seconds(std::chrono::steady_clock::duration span) { return std::chrono::duration<double>(span).count(); }

}  // namespace

Progress::Progress(std::string what, std::uint64_t total)
    : what(std::move(what)), total(total), terminal(ErrorsGoToTerminal()), start(std::chrono::steady_clock::now()),
      lastDrawn(start) {}

void Progress::Add(std::uint64_t points) {
    const std::uint64_t now = done += points;
    if (terminal) Draw(now);
}

void Progress::Draw(std::uint64_t count) {
    std::lock_guard<std::mutex> lock(drawing);
    const auto now = std::chrono::steady_clock::now();
    if (now - lastDrawn < std::chrono::milliseconds(200)) return;
    lastDrawn = now;
    const double elapsed = Seconds(now - start);
    const double rate = elapsed > 0 ? static_cast<double>(count) / elapsed : 0;
    if (total > 0) {
        const double share = std::min(1.0, static_cast<double>(count) / static_cast<double>(total));
        const int filled = static_cast<int>(share * 30);
        const double left = rate > 0 ? static_cast<double>(total - std::min(count, total)) / rate : 0;
        std::fprintf(stderr, "\r%s [%-30s] %3.0f%% %llu points, %.1f M/s, %.0f s left ", what.c_str(),
                     std::string(static_cast<std::size_t>(filled), '#').c_str(), share * 100,
                     static_cast<unsigned long long>(count), rate / 1e6, left);
    } else {
        std::fprintf(stderr, "\r%s %llu points, %.1f M/s ", what.c_str(), static_cast<unsigned long long>(count),
                     rate / 1e6);
    }
    std::fflush(stderr);
}

void Progress::Done(std::uint64_t points, const std::string& where) {
    const double elapsed = Seconds(std::chrono::steady_clock::now() - start);
    if (terminal) std::fprintf(stderr, "\r%*s\r", 79, "");
    std::fprintf(stderr, "%s: %llu points in %.2f s (%.1f M points/s) to %s\n", what.c_str(),
                 static_cast<unsigned long long>(points), elapsed,
                 elapsed > 0 ? static_cast<double>(points) / elapsed / 1e6 : 0.0, where.c_str());
}

}  // namespace nebutool
