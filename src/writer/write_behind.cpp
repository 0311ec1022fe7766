#include "writer/write_behind.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "foundation/file_ops.h"
#include "foundation/platform.h"

namespace nebu {
namespace {

// The disk is asked to take the streams' bytes each time this many more
// have been written.
constexpr std::uint64_t kWriteBackStretch = std::uint64_t{4} << 20;

}  // namespace

WriteBehind::WriteBehind(FileHandle file, std::size_t streamCount, std::chrono::milliseconds idleGathering)
    : file(file),
      idleGathering(idleGathering),
      gatherings(streamCount),
      worker([this] { Run(); }),
      writeBack([this] { HandOver(); }) {}

WriteBehind::~WriteBehind() {
    Finish();
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    queued.notify_all();
    stretchReady.notify_all();
    worker.join();
    writeBack.join();
}

bool WriteBehind::Write(std::size_t stream, const void* data, std::size_t size, std::uint64_t offset) {
    if (Error() != 0) return false;
    Gathering& gathering = gatherings[stream];
    std::lock_guard<std::mutex> streamLock(gathering.mutex);
    Job& job = gathering.job;
    // Bytes not following the gathered ones start a job of their own.
    if (job.bytes && offset != job.offset + job.size) Queue(gathering);
    const auto* next = static_cast<const char*>(data);
    while (size > 0) {
        if (!job.bytes && !StartGathering(stream, gathering, offset)) return false;
        const std::size_t step = std::min(size, gathering.room - job.size);
        std::memcpy(job.bytes.get() + job.size, next, step);
        job.size += step;
        next += step;
        offset += step;
        size -= step;
        if (job.size == gathering.room) Queue(gathering);
    }
    return true;
}

bool WriteBehind::StartGathering(std::size_t stream, Gathering& gathering, std::uint64_t offset) {
    Buffer buffer;
    bool wake = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        // While the thread has buffers to give back, no more are made; with
        // none out, every buffer gathers a stream and one more is needed.
        freed.wait(lock, [&] {
            return Error() != 0 || !spare.empty() || buffersMade < kPoolBuffers || jobsOut == 0;
        });
        if (Error() != 0) return false;
        if (!spare.empty()) {
            buffer = std::move(spare.back());
            spare.pop_back();
        } else {
            ++buffersMade;
        }
        // A thread waiting for jobs alone now waits for this one's bytes
        // to idle too.
        wake = streamsGathering++ == 0 && runnerWaiting;
    }
    if (wake) queued.notify_one();
    if (!buffer) {
        try {
            buffer.reset(new char[kBufferBytes]);
        } catch (...) {
            // Out of memory: the buffer counted never came.
            std::lock_guard<std::mutex> lock(mutex);
            --buffersMade;
            --streamsGathering;
            throw;
        }
    }
    gathering.job.stream = stream;
    gathering.job.offset = offset;
    gathering.job.size = 0;
    gathering.job.bytes = std::move(buffer);
    gathering.room = kBufferBytes - static_cast<std::size_t>(offset % kBufferBytes);
    return true;
}

void WriteBehind::Queue(Gathering& gathering) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        jobs.push_back(std::move(gathering.job));
        ++jobsOut;
        --streamsGathering;
        wake = runnerWaiting;
    }
    gathering.job = Job{};
    if (wake) queued.notify_one();
}

bool WriteBehind::Finish() {
    for (Gathering& gathering : gatherings) {
        std::lock_guard<std::mutex> streamLock(gathering.mutex);
        if (gathering.job.bytes) Queue(gathering);
    }
    std::unique_lock<std::mutex> lock(mutex);
    freed.wait(lock, [&] { return jobsOut == 0; });
    return Error() == 0;
}

std::size_t WriteBehind::BuffersMade() {
    std::lock_guard<std::mutex> lock(mutex);
    return buffersMade;
}

void WriteBehind::Run() {
    std::vector<Job> taken;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (jobs.empty()) {
            if (stopping) return;
            auto ready = [&] { return stopping || !jobs.empty(); };
            runnerWaiting = true;
            if (streamsGathering == 0) {
                // Until something is queued or starts being gathered.
                queued.wait(lock, [&] { return ready() || streamsGathering != 0; });
            } else if (!queued.wait_for(lock, idleGathering, ready)) {
                // The callers have paused: what they gathered goes out.
                TakeIdleGatherings(taken);
            }
            runnerWaiting = false;
            if (taken.empty()) continue;
        } else {
            // Everything queued at once, so that callers and thread meet
            // once for many jobs.
            taken.assign(std::make_move_iterator(jobs.begin()), std::make_move_iterator(jobs.end()));
            jobs.clear();
        }
        lock.unlock();
        for (Job& job : taken) {
            // After a failure nothing more goes in.
            if (Error() != 0) break;
            if (WriteToFileAt(file, job.bytes.get(), job.size, job.offset, nullptr)) {
                WroteInto(job.stream, job.offset, job.size);
                continue;
            }
            std::int32_t failure = ActivePlatform().LastError();
            if (failure == 0) failure = ActivePlatform().ErrorCodeOf(Platform::ErrorKind::Other);
            std::int32_t none = 0;
            error.compare_exchange_strong(none, failure, std::memory_order_acq_rel);
        }
        lock.lock();
        jobsOut -= taken.size();
        for (Job& job : taken) spare.push_back(std::move(job.bytes));
        taken.clear();
        freed.notify_all();
    }
}

void WriteBehind::TakeIdleGatherings(std::vector<Job>& taken) {
    for (Gathering& gathering : gatherings) {
        // A stream being written into is not idle.
        std::unique_lock<std::mutex> streamLock(gathering.mutex, std::try_to_lock);
        if (!streamLock.owns_lock() || !gathering.job.bytes) continue;
        taken.push_back(std::move(gathering.job));
        gathering.job = Job{};
        ++jobsOut;
        --streamsGathering;
    }
}

void WriteBehind::WroteInto(std::size_t stream, std::uint64_t offset, std::uint64_t size) {
    if (stream >= streams.size()) streams.resize(stream + 1);
    auto& [start, end] = streams[stream];
    // An empty stretch starts at the bytes just written, not where another
    // stream's were.
    if (end == start) start = end = offset;
    end = std::max(end, offset + size);
    unasked += size;
    if (unasked < kWriteBackStretch) return;
    // Every stream's stretch goes at once, so that the disk takes the
    // streams' tails too rather than leaving them all to the flush.
    unasked = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& [from, to] : streams) {
            if (to == from) continue;
            stretches.emplace_back(from, to - from);
            from = to;
        }
    }
    stretchReady.notify_one();
}

void WriteBehind::HandOver() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        stretchReady.wait(lock, [&] { return stopping || !stretches.empty(); });
        // What is left at the end goes with the flush that follows.
        if (stopping) return;
        const std::vector<std::pair<std::uint64_t, std::uint64_t>> taken = std::move(stretches);
        stretches.clear();
        lock.unlock();
        for (const auto& [offset, size] : taken) ActivePlatform().StartWriteBack(file.handle, offset, size);
        lock.lock();
    }
}

}  // namespace nebu
