/*
 * Implements the output stream as a thin layer over the file-record functions, holding one handle
 * record and its path. Opening reports failure through its result and a stored error code, whereas
 * a failed write throws. Seeks and Tell work on the handle's own file position, which the next
 * write continues from.
 */
#include "foundation/nebu_out_file.h"

#include <nebuapi/exceptions.h>

#include <string>

#include "foundation/file_ops.h"
#include "foundation/stream_seeks.h"
#include "foundation/wide_text.h"

namespace nebu {

NEBUOutFile::~NEBUOutFile() { Close(); }

bool NEBUOutFile::Open(const std::wstring& newPath) {
    Close();
    const FileHandle opened = OpenFileForWrite(newPath);
    if (!opened.IsOpen()) {
        openError = ActivePlatform().LastError();
        return false;
    }
    openError = 0;
    path = newPath;
    file = opened;
    return true;
}

void NEBUOutFile::Close() {
    CloseFile(file);
    file = FileHandle::InvalidRecord();
}

void NEBUOutFile::Write(const char* data, std::uint64_t size) {
    std::uint64_t written = 0;
    // A transfer that reports success but wrote nothing counts as a failure too, which is why a
    // size of 0 ends in the exception.
    if (WriteToFile(file, data, size, &written) && written > 0) return;
    const std::int32_t error = ActivePlatform().LastError();
    // The path goes into the message as UTF-8: ASCII unchanged, anything else
    // still readable.
    throw qkbase::QKWritingException("IMPOSSIBLE TO WRITE INTO FILE " + WideToUtf8(path) + " error " +
                                     std::to_string(error));
}

bool NEBUOutFile::Flush() { return FlushToDisk(file); }

bool NEBUOutFile::SeekAbsolute(std::uint64_t position) { return SeekStreamAbsolute(file, position); }
bool NEBUOutFile::SeekForward(std::int64_t distance) { return SeekFile(file, distance, SeekFrom::Forward); }
bool NEBUOutFile::SeekBackward(std::uint64_t distance) { return SeekStreamBackward(file, distance); }
std::uint64_t NEBUOutFile::Tell() { return TellFile(file); }

}  // namespace nebu
