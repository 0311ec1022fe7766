// The stream through which the writer engine creates archive and level files.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/file_handle.h"
#include "foundation/file_streams.h"

namespace nebu {

class NEBUOutFile final : public qkbase::IOutFileStream {
public:
    NEBUOutFile() = default;
    NEBUOutFile(const NEBUOutFile&) = delete;
    NEBUOutFile& operator=(const NEBUOutFile&) = delete;
    ~NEBUOutFile() override;

    // Creates or truncates `path`, shared with nobody. On failure the stream
    // stays closed, keeps the path of its last successful open, and
    // OpenError() tells the system's error code.
    bool Open(const std::wstring& path);
    std::int32_t OpenError() const { return openError; }
    // Forces what was written onto the disk.
    bool Flush();
    // Closes the file if open; the record is invalid afterwards.
    void Close();

    // Writes all bytes or throws QKWritingException naming the file and the
    // system's error code. Writing 0 bytes always throws.
    void Write(const char* data, std::uint64_t size) override;
    bool SeekAbsolute(std::uint64_t position) override;
    bool SeekForward(std::int64_t distance) override;
    bool SeekBackward(std::uint64_t distance) override;
    std::uint64_t Tell() override;

    const std::wstring& Path() const { return path; }
    const FileHandle& File() const { return file; }

private:
    std::wstring path;
    FileHandle file;
    std::int32_t openError = 0;
};

}  // namespace nebu
