// A platform backend that forwards to the system's and records the transfers
// asked of it, so tests can see how the file layer cuts its requests; it can
// also slow writes down or fail them as a full disk would, and fail
// creations, replacements and flushes. It is installed for as long as it
// lives.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/platform.h"

namespace nebu::test {

class RecordingPlatform final : public Platform {
public:
    struct Call {
        enum Kind { Read, ReadAt, Write, WriteAt } kind;
        std::uint32_t size;
        std::uint64_t offset;  // ReadAt and WriteAt only
    };

    // Installed only once every member is built: a writer's background thread
    // may call it as soon as it is installed.
    RecordingPlatform() { previous = OverridePlatform(this); }
    RecordingPlatform(const RecordingPlatform&) = delete;
    RecordingPlatform& operator=(const RecordingPlatform&) = delete;
    ~RecordingPlatform() override { OverridePlatform(previous); }

    // Writes fail as on a full disk.
    void SetWritesFail(bool fail) { writesFail = fail; }
    // Writes fail as on a full disk once `bytes` more have been written.
    void FailWritesAfter(std::uint64_t bytes) { writesLeft = bytes; }
    // Every write takes at least this long, as on a slow disk.
    void SlowWritesBy(std::chrono::microseconds delay) { writeDelay = delay.count(); }
    void SetReplacesFail(bool fail) { replacesFail = fail; }
    // One rename (that never replaces), or one copy, fails once `count` more
    // have succeeded; those after it succeed again.
    void FailRenameAfter(int count) { renamesLeft = count; }
    void FailCopyAfter(int count) { copiesLeft = count; }
    void SetFlushesFail(bool fail) { flushesFail = fail; }
    // Only the flushes of folders fail.
    void SetFolderFlushesFail(bool fail) { folderFlushesFail = fail; }
    // Ranges cannot be collapsed, as on a file system without the call.
    void SetCollapsesUnsupported() { collapses = false; }
    // Taking ranges out fails as on a full disk (ext4 may need a block for
    // the extents it splits).
    void SetCollapsesFail(bool fail) { collapsesFail = fail; }
    // Files created for writing are refused as the system would refuse them.
    void SetCreatesFail(ErrorKind kind) { createsFail = kind; }

    // The files removed, in turn.
    std::vector<std::wstring> Removals() {
        std::lock_guard<std::mutex> lock(mutex);
        return removals;
    }

    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    // The ranges the disk was asked to take, as offset and size, in order.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> WriteBacks() {
        std::lock_guard<std::mutex> lock(mutex);
        return writeBacks;
    }
    // Bytes written to any file so far, positioned or not (copies within
    // the system aside).
    std::uint64_t BytesWritten() const { return bytesWritten.load(); }
    // Address space reserved so far, in calls.
    int Reservations() const { return reservations.load(); }
    // Every path opened for reading, in order, once per open.
    std::vector<std::wstring> PathsOpenedForRead() {
        std::lock_guard<std::mutex> lock(mutex);
        return pathsOpenedForRead;
    }

    NativeHandle OpenForRead(const std::wstring& path, bool positioned) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            pathsOpenedForRead.push_back(path);
        }
        return system.OpenForRead(path, positioned);
    }
    NativeHandle DuplicateFile(NativeHandle file) override { return system.DuplicateFile(file); }
    NativeHandle OpenForWrite(const std::wstring& path, WriteSharing sharing) override {
        if (createsFail != ErrorKind::None) return Injected(createsFail), kInvalidHandle;
        return system.OpenForWrite(path, sharing);
    }
    bool Close(NativeHandle file) override { return system.Close(file); }
    Transfer Read(NativeHandle file, void* buffer, std::uint32_t size) override {
        Record({Call::Read, size, 0});
        return system.Read(file, buffer, size);
    }
    Transfer Write(NativeHandle file, const void* data, std::uint32_t size) override {
        Record({Call::Write, size, 0});
        return Faulted(size, [&](std::uint32_t room) { return system.Write(file, data, room); });
    }
    Transfer WriteAt(NativeHandle file, const void* data, std::uint32_t size, std::uint64_t offset) override {
        Record({Call::WriteAt, size, offset});
        return Faulted(size, [&](std::uint32_t room) { return system.WriteAt(file, data, room, offset); });
    }
    Transfer ReadAt(NativeHandle file, void* buffer, std::uint32_t size, std::uint64_t offset,
                    NativeEvent event) override {
        Record({Call::ReadAt, size, offset});
        return system.ReadAt(file, buffer, size, offset, event);
    }
    std::uint64_t CopyRange(NativeHandle source, std::uint64_t offset, NativeHandle target,
                            std::uint64_t size) override {
        if (writesFail || writesLeft.load() != kUnlimited) return 0;  // the caller writes the rest itself
        return system.CopyRange(source, offset, target, size);
    }
    std::uint64_t CopyRangeAt(NativeHandle source, std::uint64_t sourceOffset, NativeHandle target,
                              std::uint64_t targetOffset, std::uint64_t size) override {
        if (writesFail) return 0;
        return system.CopyRangeAt(source, sourceOffset, target, targetOffset, size);
    }
    bool Seek(NativeHandle file, std::int64_t distance, SeekOrigin origin, std::uint64_t* position) override {
        return system.Seek(file, distance, origin, position);
    }
    void StartWriteBack(NativeHandle file, std::uint64_t offset, std::uint64_t size) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            writeBacks.emplace_back(offset, size);
        }
        system.StartWriteBack(file, offset, size);
    }
    bool SetLength(NativeHandle file, std::uint64_t length) override { return system.SetLength(file, length); }
    bool CollapseRange(NativeHandle file, std::uint64_t offset, std::uint64_t size) override {
        if (!collapses) return Injected(ErrorKind::Other), false;
        if (writesFail || collapsesFail) return Injected(ErrorKind::NoSpace), false;
        return system.CollapseRange(file, offset, size);
    }
    std::uint64_t AllocationUnit(NativeHandle file) override { return system.AllocationUnit(file); }
    bool FlushFile(NativeHandle file) override {
        if (flushesFail) return Injected(ErrorKind::Other), false;
        return system.FlushFile(file);
    }
    std::int32_t LastError() override {
        const std::int32_t injected = std::exchange(InjectedError(), 0);
        return injected != 0 ? injected : system.LastError();
    }
    ErrorKind KindOfError(std::int32_t code) override { return system.KindOfError(code); }
    std::int32_t ErrorCodeOf(ErrorKind kind) override { return system.ErrorCodeOf(kind); }
    std::wstring DescribeError(std::int32_t code) override { return system.DescribeError(code); }
    bool FileExists(const std::wstring& path) override { return system.FileExists(path); }
    bool IsRegularFile(const std::wstring& path) override { return system.IsRegularFile(path); }
    bool RemoveFile(const std::wstring& path) override {
        const bool removed = system.RemoveFile(path);
        std::lock_guard<std::mutex> lock(mutex);
        if (removed) removals.push_back(path);
        return removed;
    }
    bool RenameFile(const std::wstring& from, const std::wstring& to) override {
        if (renamesLeft.fetch_sub(1) == 0) return Injected(ErrorKind::Other), false;
        return system.RenameFile(from, to);
    }
    bool RenameReplacing(const std::wstring& from, const std::wstring& to) override {
        if (replacesFail) return Injected(ErrorKind::Other), false;
        return system.RenameReplacing(from, to);
    }
    bool FlushFolderOf(const std::wstring& path) override {
        if (flushesFail || folderFlushesFail) return Injected(ErrorKind::Other), false;
        return system.FlushFolderOf(path);
    }
    bool CopyFileReplacing(const std::wstring& from, const std::wstring& to) override {
        if (copiesLeft.fetch_sub(1) == 0) return Injected(ErrorKind::Other), false;
        return system.CopyFileReplacing(from, to);
    }
    std::wstring ShortPathName(const std::wstring& path) override { return system.ShortPathName(path); }
    std::wstring LongPathName(const std::wstring& path) override { return system.LongPathName(path); }
    NativeEvent CreateReadEvent() override { return system.CreateReadEvent(); }
    void ResetReadEvent(NativeEvent event) override { system.ResetReadEvent(event); }
    void* ReserveMemory(std::size_t size) override {
        ++reservations;
        return system.ReserveMemory(size);
    }
    bool CommitMemory(void* address, std::size_t size) override { return system.CommitMemory(address, size); }
    void ReleaseMemory(void* address, std::size_t size) override { system.ReleaseMemory(address, size); }
    std::uint64_t TotalPhysicalMemory() override { return system.TotalPhysicalMemory(); }
    std::wstring AbsolutePath(const std::wstring& path) override { return system.AbsolutePath(path); }
    bool IsReadOnlyFile(const std::wstring& path) override { return system.IsReadOnlyFile(path); }

private:
    static constexpr std::uint64_t kUnlimited = ~std::uint64_t{0};

    // The next LastError reports a failure of this kind.
    void Injected(ErrorKind kind) { InjectedError() = system.ErrorCodeOf(kind); }
    // Like the system's own, per thread: threads failing side by side each
    // read their own.
    static std::int32_t& InjectedError() {
        static thread_local std::int32_t code = 0;
        return code;
    }

    // A write of `size` bytes through `write`, failed as on a full disk
    // where the test asks for it.
    template <class Write>
    Transfer Faulted(std::uint32_t size, Write write) {
        const Transfer done = FaultedWrite(size, write);
        bytesWritten += done.bytes;
        return done;
    }
    template <class Write>
    Transfer FaultedWrite(std::uint32_t size, Write write) {
        if (const std::int64_t delay = writeDelay.load()) std::this_thread::sleep_for(std::chrono::microseconds(delay));
        if (writesFail) return Injected(ErrorKind::NoSpace), Transfer{Transfer::Failed, 0};
        std::uint64_t left = writesLeft.load();
        if (left == kUnlimited) return write(size);
        // A partial write, as a disk filling up in the middle of one gives.
        // Writes to several files may run at once: each takes its room.
        std::uint32_t room = 0;
        do {
            room = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, size));
        } while (!writesLeft.compare_exchange_weak(left, left - room));
        const Transfer done = room == 0 ? Transfer{Transfer::Done, 0} : write(room);
        if (room < size) return Injected(ErrorKind::NoSpace), Transfer{Transfer::Failed, done.bytes};
        return done;
    }

    void Record(Call call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }

    Platform& system = SystemPlatform();
    Platform* previous = nullptr;
    std::mutex mutex;
    std::vector<Call> calls;
    std::vector<std::wstring> removals;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> writeBacks;
    std::vector<std::wstring> pathsOpenedForRead;
    std::atomic<bool> writesFail{false};
    std::atomic<std::uint64_t> writesLeft{kUnlimited};
    std::atomic<std::int64_t> writeDelay{0};  // microseconds
    std::atomic<bool> replacesFail{false};
    std::atomic<int> renamesLeft{-1};  // below 0: none fails
    std::atomic<int> copiesLeft{-1};
    std::atomic<bool> flushesFail{false};
    std::atomic<bool> folderFlushesFail{false};
    std::atomic<ErrorKind> createsFail{ErrorKind::None};
    std::atomic<bool> collapses{true};
    std::atomic<bool> collapsesFail{false};
    std::atomic<int> reservations{0};
    std::atomic<std::uint64_t> bytesWritten{0};
};

}  // namespace nebu::test
