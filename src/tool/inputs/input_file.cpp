#include "inputs/input_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "point_source.h"
#include "platform/native_paths.h"

namespace nebutool {

std::string AtByte(const std::string& path, std::uint64_t offset) {
    return path + ": byte " + std::to_string(offset);
}

std::string AtLine(const std::string& path, std::uint64_t line) { return path + ": line " + std::to_string(line); }

void FailAtByte(const std::string& path, std::uint64_t offset, const std::string& what) {
    throw InputError(AtByte(path, offset) + ": " + what);
}

void FailAtLine(const std::string& path, std::uint64_t line, const std::string& what) {
    throw InputError(AtLine(path, line) + ": " + what);
}

std::string LowerExtension(const std::string& path) {
    std::string extension = Utf8Of(PathOf(path).extension());
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return extension;
}

InputFile::InputFile(std::string path) : path_(std::move(path)) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(PathOf(path_), error);
    if (error) throw InputError(path_ + ": cannot open: " + error.message());
    // Sizes and offsets are checked against the file's length, which only a
    // regular file has.
    if (!std::filesystem::is_regular_file(status)) throw InputError(path_ + ": cannot open: not a regular file");
    size_ = std::filesystem::file_size(PathOf(path_), error);
    if (error) throw InputError(path_ + ": cannot open: " + error.message());
    errno = 0;
    file_.reset(OpenFile(path_, "rb"));
    if (!file_) {
        throw InputError(path_ + ": cannot open: " + (errno != 0 ? std::strerror(errno) : "unknown error"));
    }
    buffer_.resize(kChunkBytes);
}

std::string_view InputFile::Peek(std::size_t count) {
    if (count > kChunkBytes) count = kChunkBytes;
    if (end_ - position_ < count) {
        std::memmove(buffer_.data(), buffer_.data() + position_, end_ - position_);
        bufferOffset_ += position_;
        end_ -= position_;
        position_ = 0;
        while (end_ < count) {
            const std::size_t got = std::fread(buffer_.data() + end_, 1, buffer_.size() - end_, file_.get());
            if (got == 0) {
                if (std::ferror(file_.get())) {
                    Fail(bufferOffset_ + end_, std::string("cannot read: ") + std::strerror(errno));
                }
                break;
            }
            end_ += got;
        }
    }
    return std::string_view(reinterpret_cast<const char*>(buffer_.data() + position_), end_ - position_);
}

void InputFile::Consume(std::size_t count) { position_ += count < end_ - position_ ? count : end_ - position_; }

const unsigned char* InputFile::Take(std::size_t count) {
    if (end_ - position_ < count && Peek(count).size() < count) return nullptr;
    const unsigned char* bytes = buffer_.data() + position_;
    position_ += count;
    return bytes;
}

std::size_t InputFile::Read(unsigned char* out, std::size_t count) {
    if (count == 0) return 0;
    std::size_t done = std::min(count, end_ - position_);
    std::memcpy(out, buffer_.data() + position_, done);
    position_ += done;
    if (done == count) return done;
    // The buffer is spent: it starts again where the file is now.
    bufferOffset_ += end_;
    position_ = 0;
    end_ = 0;
    while (done < count) {
        const std::size_t got = std::fread(out + done, 1, count - done, file_.get());
        if (got == 0) {
            if (std::ferror(file_.get())) Fail(bufferOffset_, std::string("cannot read: ") + std::strerror(errno));
            break;
        }
        done += got;
        bufferOffset_ += got;
    }
    return done;
}

void InputFile::Seek(std::uint64_t offset) {
    if (offset >= bufferOffset_ && offset <= bufferOffset_ + end_) {
        position_ = static_cast<std::size_t>(offset - bufferOffset_);
        return;
    }
    if (offset > size_ || offset > static_cast<std::uint64_t>(LONG_MAX) ||
        std::fseek(file_.get(), static_cast<long>(offset), SEEK_SET) != 0) {
        Fail(offset, "cannot move to this byte");
    }
    bufferOffset_ = offset;
    position_ = 0;
    end_ = 0;
}

}  // namespace nebutool
