#include "outputs/output_file.h"

#include <cerrno>
#include <cstring>

#include "point_sink.h"
#include "platform/native_paths.h"

namespace nebutool {
namespace {

std::string ErrorText(int error) {
    return error != 0 ? std::strerror(error) : "unknown error";
}

}  // namespace

OutputFile::OutputFile(std::string path, const std::string& writeTo) : path_(std::move(path)) {
    errno = 0;
    file_.reset(OpenFile(writeTo.empty() ? path_ : writeTo, "wb"));
    if (!file_) throw OutputError(path_ + ": cannot create: " + ErrorText(errno));
    buffer_.resize(kBufferBytes);
}

void OutputFile::Append(const void* bytes, std::size_t count) {
    const unsigned char* from = static_cast<const unsigned char*>(bytes);
    while (count > 0) {
        if (used_ == buffer_.size()) Flush();
        const std::size_t room = buffer_.size() - used_;
        const std::size_t part = count < room ? count : room;
        std::memcpy(buffer_.data() + used_, from, part);
        used_ += part;
        from += part;
        count -= part;
    }
}

void OutputFile::Overwrite(std::uint64_t offset, const void* bytes, std::size_t count) {
    // A file that has not outgrown the buffer is patched in memory.
    if (offset >= flushed_) {
        std::memcpy(buffer_.data() + (offset - flushed_), bytes, count);
        return;
    }
    Flush();
    errno = 0;
    if (std::fseek(file_.get(), static_cast<long>(offset), SEEK_SET) != 0 ||
        std::fwrite(bytes, 1, count, file_.get()) != count || std::fseek(file_.get(), 0, SEEK_END) != 0) {
        Fail(errno);
    }
}

void OutputFile::Close() {
    Flush();
    errno = 0;
    const bool flushed = std::fflush(file_.get()) == 0;
    const int error = errno;
    // Closed whatever happened: the file is of no further use.
    errno = 0;
    const bool closed = std::fclose(file_.release()) == 0;
    if (!flushed) Fail(error);
    if (!closed) Fail(errno);
}

void OutputFile::Flush() {
    if (!file_) throw OutputError(path_ + ": cannot write: the file is already closed");
    if (used_ == 0) return;
    errno = 0;
    if (std::fwrite(buffer_.data(), 1, used_, file_.get()) != used_) Fail(errno);
    flushed_ += used_;
    used_ = 0;
}

void OutputFile::Fail(int error) const {
    throw OutputError(path_ + ": cannot write: " + ErrorText(error));
}

}  // namespace nebutool
