#include "foundation/file_ops.h"

#include <algorithm>
#include <limits>

namespace nebu {
namespace {

constexpr std::uint64_t kLargestPosition = std::uint64_t{1} << 50;

std::uint32_t NextChunk(std::uint64_t remaining) {
    return static_cast<std::uint32_t>(std::min(remaining, kMaxTransferChunk));
}

FileHandle OpenWritable(const std::wstring& path, Platform::WriteSharing sharing) {
    const NativeHandle handle = ActivePlatform().OpenForWrite(path, sharing);
    if (handle == kInvalidHandle) return FileHandle::InvalidRecord();
    return FileHandle{handle, FileHandle::Write, false};
}

// Writes `size` bytes in the chunks the system takes, `write(data, chunk,
// done)` writing each; stops at the first short or failed one.
template <class Write>
bool WriteInChunks(FileHandle file, const void* data, std::uint64_t size, std::uint64_t* bytesWritten, Write write) {
    if (bytesWritten != nullptr) *bytesWritten = 0;
    if (!file.IsOpen() || size == 0 || file.role != FileHandle::Write) return false;

    const auto* source = static_cast<const char*>(data);
    std::uint64_t done = 0;
    while (done < size) {
        const std::uint32_t chunk = NextChunk(size - done);
        const Transfer transfer = write(source + done, chunk, done);
        done += transfer.bytes;
        if (transfer.status != Transfer::Done || transfer.bytes < chunk) break;
    }
    if (bytesWritten != nullptr) *bytesWritten = done;
    return done == size;
}

}  // namespace

FileHandle OpenFileForRead(const std::wstring& path, bool overlapped) {
    const NativeHandle handle = ActivePlatform().OpenForRead(path, overlapped);
    if (handle == kInvalidHandle) return FileHandle::InvalidRecord();
    return FileHandle{handle, FileHandle::Read, overlapped};
}

FileHandle DuplicateFileRecord(FileHandle file) {
    if (!file.IsOpen()) return FileHandle::InvalidRecord();
    const NativeHandle handle = ActivePlatform().DuplicateFile(file.handle);
    if (handle == kInvalidHandle) return FileHandle::InvalidRecord();
    return FileHandle{handle, file.role, file.overlapped};
}

FileHandle OpenFileForWrite(const std::wstring& path) { return OpenWritable(path, Platform::WriteSharing::Exclusive); }

FileHandle CreateSharedFile(const std::wstring& path) { return OpenWritable(path, Platform::WriteSharing::Shared); }

bool CloseFile(FileHandle& file) {
    if (!file.IsOpen()) return false;
    ActivePlatform().Close(file.handle);
    file = FileHandle{};
    return true;
}

bool ReadFromFile(FileHandle file, void* buffer, std::uint64_t size, std::uint64_t* bytesRead,
                  std::uint64_t offset, NativeEvent event) {
    if (bytesRead != nullptr) *bytesRead = 0;
    if (!file.IsOpen()) return false;
    if (size == 0) return true;

    Platform& platform = ActivePlatform();
    const bool positioned = file.overlapped && event != kNoEvent;
    auto* destination = static_cast<char*>(buffer);
    std::uint64_t done = 0;
    while (done < size) {
        const std::uint32_t chunk = NextChunk(size - done);
        const Transfer transfer = positioned
                                      ? platform.ReadAt(file.handle, destination + done, chunk, offset + done, event)
                                      : platform.Read(file.handle, destination + done, chunk);
        if (transfer.status == Transfer::WaitFailed) {
            done = 0;
            break;
        }
        done += transfer.bytes;
        if (transfer.status == Transfer::Failed || transfer.bytes < chunk) break;
    }
    if (bytesRead != nullptr) *bytesRead = done;
    return done == size;
}

bool WriteToFile(FileHandle file, const void* data, std::uint64_t size, std::uint64_t* bytesWritten) {
    Platform& platform = ActivePlatform();
    return WriteInChunks(file, data, size, bytesWritten, [&](const char* from, std::uint32_t chunk, std::uint64_t) {
        return platform.Write(file.handle, from, chunk);
    });
}

bool WriteToFileAt(FileHandle file, const void* data, std::uint64_t size, std::uint64_t offset,
                   std::uint64_t* bytesWritten) {
    Platform& platform = ActivePlatform();
    return WriteInChunks(file, data, size, bytesWritten, [&](const char* from, std::uint32_t chunk, std::uint64_t done) {
        return platform.WriteAt(file.handle, from, chunk, offset + done);
    });
}

bool FlushToDisk(FileHandle file) { return file.IsOpen() && ActivePlatform().FlushFile(file.handle); }

bool SeekFile(FileHandle file, std::int64_t distance, SeekFrom origin) {
    if (!file.IsOpen()) return false;
    Platform& platform = ActivePlatform();
    switch (origin) {
        case SeekFrom::Start:
            return platform.Seek(file.handle, distance, SeekOrigin::Start, nullptr);
        case SeekFrom::Forward:
            return platform.Seek(file.handle, distance, SeekOrigin::Current, nullptr);
        case SeekFrom::Backward:
            if (distance == std::numeric_limits<std::int64_t>::min()) return false;
            return platform.Seek(file.handle, 0 - distance, SeekOrigin::Current, nullptr);
        case SeekFrom::End:
            return platform.Seek(file.handle, distance, SeekOrigin::End, nullptr);
    }
    return false;
}

std::uint64_t TellFile(FileHandle file) {
    if (!file.IsOpen()) return kUnknownPosition;
    std::uint64_t position = 0;
    if (!ActivePlatform().Seek(file.handle, 0, SeekOrigin::Current, &position)) return kUnknownPosition;
    return position > kLargestPosition ? kUnknownPosition : position;
}

std::uint64_t LengthOfFile(FileHandle file) {
    return SeekFile(file, 0, SeekFrom::End) ? TellFile(file) : kUnknownPosition;
}

}  // namespace nebu
