// Writes into one file from a thread of its own while the caller goes on.
//
// File systems let one write into a file at a time (ext4 and XFS lock the file
// for each), so threads writing into one file wait for each other and the
// caller waits for them all; one thread behind the caller keeps up with it
// instead. The file is written as streams (a stream: one range of the file that
// grows at its end). Each stream's bytes are gathered in a buffer of its own
// until the buffer is full, so that the thread makes one large write where the
// callers made many small ones, and callers and thread meet once a buffer
// rather than once a write; bytes the callers leave gathered while the thread
// has nothing else to do go out after a short while. The buffers come from a
// bounded pool and are reused, so memory stays bounded and is faulted in once;
// a caller finding the pool used up waits for the thread. The disk is asked to
// take every stream's bytes each time a few MiB more have been written, so that
// a flush later has little left to do; a third thread asks, since asking waits
// whenever the disk's queue is full.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/file_handle.h"

namespace nebu {

class WriteBehind {
public:
    // The size of each buffer, and of the writes the thread makes (fewer
    // where a stream's bytes are not consecutive, or at Finish).
    static constexpr std::size_t kBufferBytes = std::size_t{256} << 10;
    // Buffers beyond which a caller waits for the thread while it has some
    // to write (more only where every one is gathering a stream's bytes).
    static constexpr std::size_t kPoolBuffers = 32;

    // Bytes left gathered go out once the thread has had nothing to write
    // for this long: far longer than callers streaming pause between writes.
    static constexpr std::chrono::milliseconds kIdleGathering{50};

    // Streams are numbered from 0 to `streamCount` - 1.
    WriteBehind(FileHandle file, std::size_t streamCount, std::chrono::milliseconds idleGathering = kIdleGathering);
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;
    // Writes what is gathered and queued, then ends the thread.
    ~WriteBehind();

    // Queues `size` bytes of `data` for `offset`, part of stream `stream`.
    // May be called from several threads at once for distinct streams; each
    // stream from one thread at a time. False, queueing nothing, once a
    // write has failed: Error() then tells the system's error.
    bool Write(std::size_t stream, const void* data, std::size_t size, std::uint64_t offset);
    // Hands every gathered byte to the thread and waits until everything is
    // in the file; false when a write failed. Not while a Write runs.
    bool Finish();
    // The system's error of the first failed write; 0 while none has.
    std::int32_t Error() const { return error.load(std::memory_order_acquire); }
    // Buffers made so far (each kBufferBytes): what the pool costs.
    std::size_t BuffersMade();

private:
    using Buffer = std::unique_ptr<char[]>;
    // The bytes of one stream gathered for one write.
    struct Job {
        std::size_t stream = 0;
        std::uint64_t offset = 0;
        std::size_t size = 0;
        Buffer bytes;
    };
    // A stream's job being gathered; `room` ends it at a multiple of the
    // buffer size in the file, so that the writes start page-aligned.
    // Held by the stream's writer, and tried by the thread that takes the
    // bytes of idle streams.
    struct Gathering {
        std::mutex mutex;
        Job job;
        std::size_t room = 0;
    };
    // Gives `gathering` an empty buffer for bytes from `offset` on; false
    // once a write has failed.
    bool StartGathering(std::size_t stream, Gathering& gathering, std::uint64_t offset);
    // Queues the gathered job for the thread.
    void Queue(Gathering& gathering);
    void Run();
    // Takes the bytes gathered for streams no caller is writing into; with
    // the mutex held (a stream's writer holds its gathering first, so the
    // gatherings are only tried).
    void TakeIdleGatherings(std::vector<Job>& taken);
    // The thread's own account of each stream: where the stretch not yet
    // handed to the disk starts, and where the stream ends.
    void WroteInto(std::size_t stream, std::uint64_t offset, std::uint64_t size);
    // The write-back thread: hands the stretches to the disk.
    void HandOver();

    FileHandle file;
    const std::chrono::milliseconds idleGathering;
    std::mutex mutex;
    std::condition_variable queued;  // a job or the end came
    std::condition_variable freed;   // a job was done
    std::deque<Job> jobs;
    std::vector<Buffer> spare;  // buffers of done jobs, for reuse
    std::size_t buffersMade = 0;
    std::size_t jobsOut = 0;  // queued or being written
    bool runnerWaiting = false;
    std::size_t streamsGathering = 0;  // gatherings holding a buffer
    bool stopping = false;
    std::atomic<std::int32_t> error{0};
    // One per stream, each used by the thread writing that stream.
    std::vector<Gathering> gatherings;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> streams;  // the thread's alone
    std::uint64_t unasked = 0;  // bytes written since the disk was last asked
    std::vector<std::pair<std::uint64_t, std::uint64_t>> stretches;  // for the disk: offset, size
    std::condition_variable stretchReady;
    std::thread worker;
    std::thread writeBack;
};

}  // namespace nebu
