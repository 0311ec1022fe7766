#include "reader/level_slot.h"

#include <chrono>
#include <thread>
#include <utility>

#include "foundation/file_ops.h"
#include "foundation/read_event_pool.h"
#include "format/archive_layout.h"
#include "reader/brief_lock.h"
#include "reader/worker_pool.h"

namespace nebu {

LevelSlot::~LevelSlot() {
    Drain();
}

void LevelSlot::Plan(std::uint64_t rangeBytes, Deliver serve) {
    deliver = std::move(serve);
    ranges.clear();
    anyTarget = false;
    std::uint64_t end = 0;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const std::uint64_t bytes = std::uint64_t{spans[i].count} * kPointSize;
        anyTarget = anyTarget || spans[i].target != nullptr;
        const bool adjacent = !ranges.empty() && spans[i].position == end;
        if (adjacent && ranges.back().bytes + bytes <= rangeBytes) {
            ranges.back().endSpan = i + 1;
            ranges.back().bytes += bytes;
        } else {
            ranges.push_back(Range{i, i + 1, spans[i].position, bytes});
        }
        end = spans[i].position + bytes;
    }
    if (outcomeRoom < ranges.size()) {
        outcomeRoom = ranges.size();
        outcomes = std::make_unique<std::atomic<int>[]>(outcomeRoom);
        claimed = std::make_unique<std::atomic<bool>[]>(outcomeRoom);
        readTaken = std::make_unique<std::atomic<bool>[]>(outcomeRoom);
    }
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        outcomes[i].store(kPending);
        claimed[i].store(false);
        readTaken[i].store(false);
    }
    open.store(false);
    failed.store(false);
    std::lock_guard<std::mutex> lock(mutex);
    readsPending = ranges.size();
    undelivered = ranges.size();
    deliveryError = nullptr;
}

void LevelSlot::StartReads(WorkerPool& pool, FileHandle file, std::uint64_t levelOffset, char* memory) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        tasks += ranges.size();
    }
    readFile = file;
    readOffset = levelOffset;
    readMemory = memory;
    // Small enough for std::function to hold without allocating.
    for (std::size_t i = 0; i < ranges.size(); ++i) batch.emplace_back([this, i] { RunReadTask(i); });
    pool.EnqueueTasks(batch);
}

void LevelSlot::RunReadTask(std::size_t index) {
    const bool delivered = !readTaken[index].exchange(true) && ReadRange(index);
    TaskEnded(delivered);
}

bool LevelSlot::ReadRange(std::size_t index) {
    const Range& range = ranges[index];
    const bool read = range.bytes == 0 || ReadRuns(range);
    if (!read) failed.store(true);
    // Published before `open` is looked at, as OpenDelivery publishes `open`
    // before it looks at the outcomes: one of the two sees the other, and the
    // claim lets only one of them deliver.
    outcomes[index].store(read ? kRead : kFailed);
    {
        // Waiters wait for all reads, or for every task to end: only those
        // moments wake them, not each range.
        BriefLock lock(mutex);
        --readsPending;
        if (!read) --undelivered;
        if (readsPending == 0) changed.notify_all();
    }
    const bool delivering = read && open.load() && Claim(index);
    if (delivering) DeliverRange(index);
    return delivering;
}

bool LevelSlot::ReadRuns(const Range& range) {
    const NativeEvent event = AcquireReadEvent();
    bool read = true;
    if (!anyTarget) {
        // Without runs in the host's memory a range is one stretch in both.
        read = ReadFromFile(readFile, readMemory + range.position, range.bytes, nullptr, readOffset + range.position,
                            event);
    } else {
        auto memoryOf = [this](const BlockSpan& span) {
            return span.target != nullptr ? span.target : readMemory + span.position;
        };
        for (std::size_t i = range.firstSpan; read && i < range.endSpan;) {
            char* memory = memoryOf(spans[i]);
            std::uint64_t bytes = std::uint64_t{spans[i].count} * kPointSize;
            std::size_t next = i + 1;
            for (; next < range.endSpan && memoryOf(spans[next]) == memory + bytes; ++next) {
                bytes += std::uint64_t{spans[next].count} * kPointSize;
            }
            read = bytes == 0 || ReadFromFile(readFile, memory, bytes, nullptr, readOffset + spans[i].position, event);
            i = next;
        }
    }
    ReleaseReadEvent(event);
    return read;
}

void LevelSlot::Help(bool deliverToo) {
    // The caller would only wait: it takes on what no worker has started,
    // in the workers' order, so that neither waits for a wake-up. It is the
    // slot's only waiter, so what it counts wakes no one.
    auto countDelivered = [this] {
        std::lock_guard<std::mutex> lock(mutex);
        --undelivered;
    };
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (readTaken[i].exchange(true)) continue;
        if (ReadRange(i)) countDelivered();
    }
    if (!deliverToo || !open.load()) return;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (outcomes[i].load() != kRead || !Claim(i)) continue;
        DeliverRange(i);
        countDelivered();
    }
}

void LevelSlot::DeliverRange(std::size_t index) {
    const Range& range = ranges[index];
    try {
        deliver(spans.data() + range.firstSpan, spans.data() + range.endSpan);
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!deliveryError) deliveryError = std::current_exception();
    }
}

bool LevelSlot::Claim(std::size_t index) {
    return !claimed[index].exchange(true);
}

void LevelSlot::TaskEnded(bool delivered) {
    // Notified under the lock: once the count reaches zero the waiter may
    // end the request and the slot with it.
    BriefLock lock(mutex);
    if (delivered) --undelivered;
    --tasks;
    if (tasks == 0) changed.notify_all();
}

void LevelSlot::MarkRead() {
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        readTaken[i].store(true);
        outcomes[i].store(kRead);
    }
    std::lock_guard<std::mutex> lock(mutex);
    readsPending = 0;
}

template <class Ready>
void LevelSlot::Await(Ready ready) {
    // The tasks of a level end microseconds apart: looking a little before
    // sleeping spares the wake-up.
    std::unique_lock<std::mutex> lock(mutex);
    const auto until = std::chrono::steady_clock::now() + kLookBeforeSleep;
    while (!ready() && std::chrono::steady_clock::now() < until) {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
    }
    changed.wait(lock, ready);
}

void LevelSlot::WaitForReads() {
    Help(false);
    Await([this] { return readsPending == 0; });
}

bool LevelSlot::ReadsSucceeded() const {
    return !failed.load();
}

void LevelSlot::OpenDelivery(WorkerPool& pool) {
    open.store(true);
    // Claimed as they run, so that a caller who joins first may deliver
    // them itself.
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (outcomes[i].load() != kRead || claimed[i].load()) continue;
        batch.emplace_back([this, i] {
            const bool delivering = Claim(i);
            if (delivering) DeliverRange(i);
            TaskEnded(delivering);
        });
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        tasks += batch.size();
    }
    pool.EnqueueTasks(batch);
}

bool LevelSlot::Join() {
    Help(true);
    Await([this] { return tasks == 0 && undelivered == 0; });
    std::lock_guard<std::mutex> lock(mutex);
    if (deliveryError) std::rethrow_exception(std::exchange(deliveryError, nullptr));
    return !failed.load();
}

void LevelSlot::Drain() {
    Await([this] { return tasks == 0; });
}

}  // namespace nebu
