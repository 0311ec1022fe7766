// A platform backend that forwards to the system's and records the transfers
// asked of it, so tests can see how the file layer cuts its requests; it can
// also make every write fail, as a full disk would. It is installed for as
// long as it lives.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "foundation/platform.h"

namespace nebu::test {

class RecordingPlatform final : public Platform {
public:
    struct Call {
        enum Kind { Read, ReadAt, Write } kind;
        std::uint32_t size;
        std::uint64_t offset;  // ReadAt only
    };

    RecordingPlatform() : previous(OverridePlatform(this)) {}
    RecordingPlatform(const RecordingPlatform&) = delete;
    RecordingPlatform& operator=(const RecordingPlatform&) = delete;
    ~RecordingPlatform() override { OverridePlatform(previous); }

    void SetWritesFail(bool fail) { writesFail = fail; }

    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

    NativeHandle OpenForRead(const std::wstring& path, bool positioned) override {
        return system.OpenForRead(path, positioned);
    }
    NativeHandle OpenForWrite(const std::wstring& path, WriteSharing sharing) override {
        return system.OpenForWrite(path, sharing);
    }
    bool Close(NativeHandle file) override { return system.Close(file); }
    Transfer Read(NativeHandle file, void* buffer, std::uint32_t size) override {
        Record({Call::Read, size, 0});
        return system.Read(file, buffer, size);
    }
    Transfer Write(NativeHandle file, const void* data, std::uint32_t size) override {
        Record({Call::Write, size, 0});
        if (writesFail) return Transfer{Transfer::Failed, 0};
        return system.Write(file, data, size);
    }
    Transfer ReadAt(NativeHandle file, void* buffer, std::uint32_t size, std::uint64_t offset,
                    NativeEvent event) override {
        Record({Call::ReadAt, size, offset});
        return system.ReadAt(file, buffer, size, offset, event);
    }
    std::uint64_t CopyRange(NativeHandle source, std::uint64_t offset, NativeHandle target,
                            std::uint64_t size) override {
        if (writesFail) return 0;
        return system.CopyRange(source, offset, target, size);
    }
    bool Seek(NativeHandle file, std::int64_t distance, SeekOrigin origin, std::uint64_t* position) override {
        return system.Seek(file, distance, origin, position);
    }
    std::int32_t LastError() override { return system.LastError(); }
    bool FileExists(const std::wstring& path) override { return system.FileExists(path); }
    bool IsRegularFile(const std::wstring& path) override { return system.IsRegularFile(path); }
    bool RemoveFile(const std::wstring& path) override { return system.RemoveFile(path); }
    bool RenameFile(const std::wstring& from, const std::wstring& to) override { return system.RenameFile(from, to); }
    bool CopyFileReplacing(const std::wstring& from, const std::wstring& to) override { return system.CopyFileReplacing(from, to); }
    std::wstring ShortPathName(const std::wstring& path) override { return system.ShortPathName(path); }
    std::wstring LongPathName(const std::wstring& path) override { return system.LongPathName(path); }
    NativeEvent CreateReadEvent() override { return system.CreateReadEvent(); }
    void ResetReadEvent(NativeEvent event) override { system.ResetReadEvent(event); }
    void* ReserveMemory(std::size_t size) override { return system.ReserveMemory(size); }
    bool CommitMemory(void* address, std::size_t size) override { return system.CommitMemory(address, size); }
    void ReleaseMemory(void* address, std::size_t size) override { system.ReleaseMemory(address, size); }
    std::uint64_t TotalPhysicalMemory() override { return system.TotalPhysicalMemory(); }

private:
    void Record(Call call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }

    Platform& system = SystemPlatform();
    Platform* previous;
    std::mutex mutex;
    std::vector<Call> calls;
    std::atomic<bool> writesFail{false};
};

}  // namespace nebu::test
