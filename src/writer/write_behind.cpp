#include "writer/write_behind.h"

#include <algorithm>

#include "foundation/file_ops.h"
#include "foundation/platform.h"

namespace nebu {
namespace {

// Bytes queued at most: enough for the caller to run ahead by a few blocks,
// small beside the archive.
constexpr std::uint64_t kPoolBytes = std::uint64_t{8} << 20;
// The disk is asked to take a stream's bytes in stretches of this size.
constexpr std::uint64_t kWriteBackStretch = std::uint64_t{4} << 20;

}  // namespace

WriteBehind::WriteBehind(FileHandle file)
    : file(file), worker([this] { Run(); }), writeBack([this] { HandOver(); }) {}

WriteBehind::~WriteBehind() {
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
    std::unique_lock<std::mutex> lock(mutex);
    // A write larger than the pool waits until it is the only one.
    freed.wait(lock, [&] { return error != 0 || pendingBytes == 0 || pendingBytes + size <= kPoolBytes; });
    if (error != 0) return false;
    pendingBytes += size;
    std::vector<char> bytes;
    if (!spare.empty()) {
        bytes = std::move(spare.back());
        spare.pop_back();
        spareBytes -= bytes.capacity();
    }
    // Copied without the lock, so that callers copy side by side.
    lock.unlock();
    const auto* first = static_cast<const char*>(data);
    try {
        bytes.assign(first, first + size);
    } catch (...) {
        // Out of memory: the bytes counted for this write never come, and
        // Finish must not wait for them.
        lock.lock();
        pendingBytes -= size;
        freed.notify_all();
        throw;
    }
    lock.lock();
    jobs.push_back(Job{stream, offset, std::move(bytes)});
    lock.unlock();
    queued.notify_one();
    return true;
}

bool WriteBehind::Finish() {
    std::unique_lock<std::mutex> lock(mutex);
    freed.wait(lock, [&] { return pendingBytes == 0; });
    return error == 0;
}

std::int32_t WriteBehind::Error() {
    std::lock_guard<std::mutex> lock(mutex);
    return error;
}

void WriteBehind::Run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        queued.wait(lock, [&] { return stopping || !jobs.empty(); });
        if (jobs.empty()) return;
        Job job = std::move(jobs.front());
        jobs.pop_front();
        const bool skip = error != 0;  // after a failure nothing more goes in
        lock.unlock();
        std::int32_t failure = 0;
        if (!skip) {
            if (WriteToFileAt(file, job.bytes.data(), job.bytes.size(), job.offset, nullptr)) {
                WroteInto(job.stream, job.offset, job.bytes.size());
            } else {
                failure = ActivePlatform().LastError();
                if (failure == 0) failure = ActivePlatform().ErrorCodeOf(Platform::ErrorKind::Other);
            }
        }
        lock.lock();
        if (failure != 0 && error == 0) error = failure;
        pendingBytes -= job.bytes.size();
        // Kept for reuse while the kept buffers' room stays within the pool:
        // each grows to the largest write it took, and as many are kept as
        // writes were queued at once.
        std::vector<char> done = std::move(job.bytes);
        if (spareBytes + done.capacity() <= kPoolBytes) {
            spareBytes += done.capacity();
            spare.push_back(std::move(done));
        }
        freed.notify_all();
    }
}

void WriteBehind::WroteInto(std::size_t stream, std::uint64_t offset, std::uint64_t size) {
    if (stream >= streams.size()) streams.resize(stream + 1, {offset, offset});
    auto& [start, end] = streams[stream];
    if (end == start) start = offset;
    end = std::max(end, offset + size);
    if (end - start < kWriteBackStretch) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stretches.emplace_back(start, end - start);
    }
    stretchReady.notify_one();
    start = end;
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
