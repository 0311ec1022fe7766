#include "reader/parallel_reads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/file_ops.h"
#include "foundation/read_event_pool.h"
#include "reader/worker_pool.h"

namespace nebu {
namespace {

// Bytes that make one more worker worth waking.
constexpr std::uint64_t kBytesPerHelper = 128u << 10;

// The parts of one call, claimed one at a time by whoever is free. Shared
// with the pool's tasks, so a task that starts after the call returned
// finds every part claimed and only the job itself to let go.
struct ReadJob {
    std::vector<ReadPiece> parts;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::condition_variable finished;
};

void ReadParts(ReadJob& job) {
    std::size_t i = job.next.fetch_add(1);
    if (i >= job.parts.size()) return;
    const NativeEvent event = AcquireReadEvent();
    for (; i < job.parts.size(); i = job.next.fetch_add(1)) {
        const ReadPiece& part = job.parts[i];
        if (!ReadFromFile(part.file, part.memory, part.bytes, nullptr, part.offset, event)) job.failed.store(true);
        // The last part notifies under the lock, so the waiter cannot miss it.
        if (job.done.fetch_add(1) + 1 == job.parts.size()) {
            std::lock_guard<std::mutex> lock(job.mutex);
            job.finished.notify_all();
        }
    }
    ReleaseReadEvent(event);
}

void AwaitParts(ReadJob& job) {
    // The parts still read by workers end microseconds after the caller's
    // own: a short look spares the sleep and the wake-up.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
    while (job.done.load() < job.parts.size() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    std::unique_lock<std::mutex> lock(job.mutex);
    job.finished.wait(lock, [&] { return job.done.load() == job.parts.size(); });
}

}  // namespace

bool ReadSideBySide(WorkerPool& pool, const std::vector<ReadPiece>& pieces, std::uint64_t largestRead) {
    auto job = std::make_shared<ReadJob>();
    const std::uint64_t step = std::max<std::uint64_t>(largestRead, 1);
    for (const ReadPiece& piece : pieces) {
        for (std::uint64_t at = 0; at < piece.bytes; at += step) {
            job->parts.push_back(ReadPiece{piece.file, piece.offset + at, piece.memory + at, std::min(step, piece.bytes - at)});
        }
    }
    if (job->parts.empty()) return true;
    // Asked once: the system reads it from a file each time.
    static const std::size_t cores = std::max(std::thread::hardware_concurrency(), 1u);
    std::uint64_t total = 0;
    for (const ReadPiece& part : job->parts) total += part.bytes;
    const auto wanted = static_cast<std::size_t>(total / kBytesPerHelper);
    const std::size_t helpers = std::min({job->parts.size() - 1, cores - 1, pool.ThreadCount(), wanted});
    std::vector<std::function<void()>> tasks;
    for (std::size_t i = 0; i < helpers; ++i) tasks.emplace_back([job] { ReadParts(*job); });
    pool.EnqueueTasks(tasks);
    ReadParts(*job);
    AwaitParts(*job);
    return !job->failed.load();
}

}  // namespace nebu
