/*
 * Implements the input stream on top of the file-record functions, with one handle record, its
 * path and one cached duplicate as the state. Both ways of opening close the old file first, so a
 * failed open leaves the stream closed. Reads and seeks share one file position, which overlapped
 * reads have to move by hand.
 */
#include "foundation/nebu_in_file.h"

#include <chrono>
#include <thread>

#include "foundation/file_ops.h"
#include "foundation/read_event_pool.h"
#include "foundation/stream_seeks.h"

namespace nebu {
namespace {

constexpr int kOpenRetries = 100;
constexpr auto kOpenRetryPause = std::chrono::milliseconds(100);

}  // namespace

NEBUInFile::~NEBUInFile() { Close(); }

bool NEBUInFile::Open(const std::wstring& newPath, bool overlapped) {
    Close();
    Platform& platform = ActivePlatform();
    FileHandle opened = OpenFileForRead(newPath, overlapped);
    if (!opened.IsOpen()) {
        // Fetched before IsRegularFile, whose own system call could replace the thread's last
        // error.
        openError = platform.LastError();
        // Only a regular file can become free; a missing one, a directory, a
        // FIFO or a device fails now.
        if (!platform.IsRegularFile(newPath)) return false;
        for (int attempt = 0; attempt < kOpenRetries && !opened.IsOpen(); ++attempt) {
            std::this_thread::sleep_for(kOpenRetryPause);
            opened = OpenFileForRead(newPath, overlapped);
            if (!opened.IsOpen()) openError = platform.LastError();
        }
        if (!opened.IsOpen()) return false;
    }
    openError = 0;
    // Close leaves `path` alone, so `newPath` may be the very reference that Path() returned.
    if (&newPath != &path) path = newPath;
    file = opened;
    return true;
}

bool NEBUInFile::OpenSameFile(const NEBUInFile& other) {
    Close();
    const FileHandle opened = DuplicateFileRecord(other.file);
    if (!opened.IsOpen()) {
        // With `other` closed there is no system error to report, so 0 is stored instead of a
        // leftover code.
        openError = other.file.IsOpen() ? ActivePlatform().LastError() : 0;
        return false;
    }
    openError = 0;
    path = other.path;
    file = opened;
    return true;
}

std::shared_ptr<const NEBUInFile> NEBUInFile::SharedDuplicate() {
    // For a closed stream this returns null, because Close has dropped the duplicate. A failed
    // attempt is not remembered, so the next call tries again.
    if (duplicate || !file.IsOpen()) return duplicate;
    auto made = std::make_shared<NEBUInFile>();
    if (!made->OpenSameFile(*this)) return nullptr;
    duplicate = std::move(made);
    return duplicate;
}

void NEBUInFile::Close() {
    duplicate.reset();
    CloseFile(file);
    file = FileHandle::InvalidRecord();
}

bool NEBUInFile::Read(void* buffer, std::uint64_t size) {
    if (!file.overlapped) return ReadFromFile(file, buffer, size, &lastReadCount, 0, kNoEvent);
    // An overlapped file takes positioned reads only: at the file position,
    // which is then moved past what was read.
    lastReadCount = 0;
    const std::uint64_t position = TellFile(file);
    if (position == kUnknownPosition) return false;
    const NativeEvent event = AcquireReadEvent();
    const bool read = ReadFromFile(file, buffer, size, &lastReadCount, position, event);
    ReleaseReadEvent(event);
    // The seek stands first so that it runs even when the read failed: from position 100 with 20
    // bytes delivered, the stream moves to 120 either way.
    return SeekStreamAbsolute(file, position + lastReadCount) && read;
}

bool NEBUInFile::SeekForward(std::int64_t distance) { return SeekFile(file, distance, SeekFrom::Forward); }
bool NEBUInFile::SeekBackward(std::uint64_t distance) { return SeekStreamBackward(file, distance); }
bool NEBUInFile::SeekAbsolute(std::uint64_t position) { return SeekStreamAbsolute(file, position); }
std::uint64_t NEBUInFile::Tell() { return TellFile(file); }

}  // namespace nebu
