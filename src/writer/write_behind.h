// Writes into one file from a thread of its own while the caller goes on.
//
// File systems let one write into a file at a time (ext4 and XFS lock the
// file for each), so threads writing into one file wait for each other and
// the caller waits for them all; one thread behind the caller keeps up with
// it instead. Each write is first copied into a buffer from a bounded pool,
// whose buffers are reused, so memory stays bounded and is faulted in once;
// a caller finding the pool used up waits for the writer. The disk is asked
// to take each stream's bytes (a stream: one growing range of the file) in
// stretches as they grow, so that a flush later has little left to do; a
// third thread asks, since asking waits whenever the disk's queue is full.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/file_handle.h"

namespace nebu {

class WriteBehind {
public:
    explicit WriteBehind(FileHandle file);
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;
    // Writes what is queued, then ends the thread.
    ~WriteBehind();

    // Queues `size` bytes of `data` for `offset`, part of stream `stream`.
    // May be called from several threads at once. False, queueing nothing,
    // once a write has failed: Error() then tells the system's error.
    bool Write(std::size_t stream, const void* data, std::size_t size, std::uint64_t offset);
    // Waits until everything queued is in the file; false when a write failed.
    bool Finish();
    // The system's error of the first failed write; 0 while none has.
    std::int32_t Error();

private:
    struct Job {
        std::size_t stream;
        std::uint64_t offset;
        std::vector<char> bytes;
    };
    void Run();
    // The worker's own account of each stream: where the stretch not yet
    // handed to the disk starts, and where the stream ends.
    void WroteInto(std::size_t stream, std::uint64_t offset, std::uint64_t size);
    // The write-back thread: hands the stretches to the disk.
    void HandOver();

    FileHandle file;
    std::mutex mutex;
    std::condition_variable queued;  // a job or the end came
    std::condition_variable freed;   // a job was done
    std::deque<Job> jobs;
    std::vector<std::vector<char>> spare;  // buffers of done jobs, for reuse
    std::uint64_t spareBytes = 0;          // their room
    std::uint64_t pendingBytes = 0;        // queued or being written
    bool stopping = false;
    std::int32_t error = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> streams;  // the worker's alone
    std::vector<std::pair<std::uint64_t, std::uint64_t>> stretches;  // for the disk: offset, size
    std::condition_variable stretchReady;
    std::thread worker;
    std::thread writeBack;
};

}  // namespace nebu
