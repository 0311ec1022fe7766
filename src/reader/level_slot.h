// One level of a request in flight: the runs it reads, grouped into ranges
// that the worker pool reads in parallel, each delivered as soon as it is in
// and the level is open for delivery, while later ranges are still read.
//
// A request keeps two slots: the level being delivered and the next one
// being read. One thread drives a slot and is the only one to wait on it;
// the workers run its tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/file_handle.h"

namespace nebu {

class WorkerPool;

// One block's run within a level, `position` bytes from the level's start
// (in the file and in the buffer alike). A run with a `target` lives there,
// in the host's memory, instead of in the buffer: it is read there, and
// delivered from there.
struct BlockSpan {
    std::uint32_t block = 0;
    std::uint32_t count = 0;
    std::uint64_t position = 0;
    char* target = nullptr;
};

class LevelSlot {
public:
    // Delivers the spans [first, last) of the slot's level from its buffer.
    using Deliver = std::function<void(const BlockSpan* first, const BlockSpan* last)>;

    LevelSlot() = default;
    LevelSlot(const LevelSlot&) = delete;
    LevelSlot& operator=(const LevelSlot&) = delete;
    ~LevelSlot();

    // The spans of the next level, filled by the caller in level order; the
    // slot must be idle (new, joined or drained).
    std::vector<BlockSpan>& Spans() { return spans; }

    // Groups the spans into ranges of whole runs adjacent in the level, each
    // of at most `rangeBytes` unless one run is longer. `deliver` serves them.
    void Plan(std::uint64_t rangeBytes, Deliver deliver);
    // Queues one task per range on `pool`, which reads the range's runs from
    // `levelOffset` + position in `file` to `memory` + position, or to a
    // run's target: one positioned read for each stretch of runs that lie
    // back to back in memory as in the file.
    void StartReads(WorkerPool& pool, FileHandle file, std::uint64_t levelOffset, char* memory);
    // The level is in memory already: every range counts as read.
    void MarkRead();
    // Waits until every range has been read or has failed, reading the
    // ranges that no worker has taken yet on the calling thread.
    void WaitForReads();
    // Whether every range was read in full; meaningful once reads are over.
    bool ReadsSucceeded() const;
    // Lets the ranges be delivered: those read already are queued on `pool`,
    // the others are delivered by their read tasks as their reads end.
    void OpenDelivery(WorkerPool& pool);
    // Waits until every range is delivered (or failed) and every task of the
    // slot is over, reading and delivering on the calling thread what no
    // worker has taken yet. Rethrows the first exception a delivery raised;
    // false when a read failed.
    bool Join();
    // Waits until no task of the slot runs any more, whether or not its
    // delivery was opened; what was not delivered stays undelivered.
    void Drain();

    std::size_t RangeCount() const { return ranges.size(); }

private:
    struct Range {
        std::size_t firstSpan = 0;
        std::size_t endSpan = 0;
        std::uint64_t position = 0;
        std::uint64_t bytes = 0;
    };
    // Read outcomes per range.
    enum : int { kPending = 0, kRead = 1, kFailed = 2 };

    // The read task of range `index`: reads it unless the caller took it.
    void RunReadTask(std::size_t index);
    // Reads range `index`, then delivers it if delivery is open; returns
    // whether it delivered.
    bool ReadRange(std::size_t index);
    // Reads the runs of `range` where they go; false when a read failed.
    bool ReadRuns(const Range& range);
    // On the calling thread: reads the ranges no one has taken, and with
    // `deliverToo` delivers those read and not yet claimed.
    void Help(bool deliverToo);
    void DeliverRange(std::size_t index);
    // Delivers range `index` if the caller is the first to claim it.
    bool Claim(std::size_t index);
    void TaskEnded(bool delivered);
    // Waits until `ready()` holds, looking for a while before it sleeps.
    template <class Ready>
    void Await(Ready ready);

    static constexpr std::chrono::microseconds kLookBeforeSleep{200};

    std::vector<BlockSpan> spans;
    std::vector<Range> ranges;
    std::unique_ptr<std::atomic<int>[]> outcomes;
    std::unique_ptr<std::atomic<bool>[]> claimed;      // for delivery
    std::unique_ptr<std::atomic<bool>[]> readTaken;    // for reading
    std::size_t outcomeRoom = 0;
    Deliver deliver;
    // Where StartReads reads from and to.
    FileHandle readFile;
    std::uint64_t readOffset = 0;
    char* readMemory = nullptr;
    std::vector<std::function<void()>> batch;  // tasks on their way to the pool
    bool anyTarget = false;  // whether a span has a target in the host's memory
    std::atomic<bool> open{false};
    std::atomic<bool> failed{false};

    std::mutex mutex;
    std::condition_variable changed;
    std::size_t readsPending = 0;       // ranges whose read has not ended
    std::size_t undelivered = 0;        // ranges neither delivered nor failed
    std::size_t tasks = 0;              // tasks queued or running
    std::exception_ptr deliveryError;   // the first one
};

}  // namespace nebu
