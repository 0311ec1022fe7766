// The stream through which the reader opens archives and reads their headers
// and tables. A stream is opened in plain mode or in overlapped mode (for
// positioned reads through ReadFromFile with an offset and an event); in
// both, Read and the seeks work at the file position, which an overlapped
// stream's Read turns into a positioned read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/file_handle.h"
#include "foundation/file_streams.h"

namespace nebu {

class NEBUInFile final : public qkbase::IInFileStream {
public:
    NEBUInFile() = default;
    NEBUInFile(const NEBUInFile&) = delete;
    NEBUInFile& operator=(const NEBUInFile&) = delete;
    ~NEBUInFile() override;

    // Opens an existing regular file for shared reading. A regular file that
    // cannot be opened (another holds it exclusively) is tried again every
    // 100 ms, 100 more times, about 10 s in all; anything else (a missing
    // path, a directory, a FIFO, a device) fails at once.
    bool Open(const std::wstring& path, bool overlapped);
    // Opens the file that `other` has open once more, without its path: the
    // same file even where the path now names another. Takes `other`'s path
    // and mode, and shares its file position; no retries, the file is open.
    bool OpenSameFile(const NEBUInFile& other);
    // One duplicate of this stream's file, made on first ask and shared by
    // every later one until the stream is closed or opened again: whoever
    // reads through it after letting go of the stream keeps the file open
    // for as long as it holds it. Null when the stream is closed or the
    // duplicate cannot be made.
    std::shared_ptr<const NEBUInFile> SharedDuplicate();
    // The system's error code of the last failed Open or OpenSameFile.
    std::int32_t OpenError() const { return openError; }
    // Closes the file if open; the record is invalid afterwards.
    void Close();

    bool Read(void* buffer, std::uint64_t size) override;
    bool SeekForward(std::int64_t distance) override;
    bool SeekBackward(std::uint64_t distance) override;
    bool SeekAbsolute(std::uint64_t position) override;
    // Bytes delivered by the last Read.
    std::uint64_t LastReadCount() override { return lastReadCount; }
    std::uint64_t Tell() override;

    const std::wstring& Path() const { return path; }
    const FileHandle& File() const { return file; }

private:
    std::wstring path;
    FileHandle file = FileHandle::InvalidRecord();
    std::uint64_t lastReadCount = 0;
    std::int32_t openError = 0;
    std::shared_ptr<const NEBUInFile> duplicate;
};

}  // namespace nebu
