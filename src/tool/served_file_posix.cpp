#include "served_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace nebutool {
namespace {

bool SameState(const struct stat& status, std::uint64_t size, std::int64_t seconds, std::int64_t nanoseconds) {
    return static_cast<std::uint64_t>(status.st_size) == size && status.st_mtim.tv_sec == seconds &&
           status.st_mtim.tv_nsec == nanoseconds;
}

}  // namespace

std::optional<ServedFile> ServedFile::Open(const std::filesystem::path& path, std::string& problem) {
    // Without waiting, so that a FIFO cannot hold the open up.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (descriptor < 0) {
        problem = errno == ELOOP ? "is a symbolic link" : std::strerror(errno);
        return std::nullopt;
    }
    ServedFile file;
    file.descriptor_ = descriptor;
    struct stat status;
    if (::fstat(descriptor, &status) != 0) {
        problem = std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode)) {
        problem = "is not a regular file";
        return std::nullopt;
    }
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        problem = std::strerror(errno);
        return std::nullopt;
    }
    // The shared lock the library's reader takes: refused while a writer
    // holds the file, and holding off writers that would rewrite it.
    if (::flock(descriptor, LOCK_SH | LOCK_NB) != 0) {
        problem = "is being written";
        return std::nullopt;
    }
    file.device_ = static_cast<std::uint64_t>(status.st_dev);
    file.inode_ = static_cast<std::uint64_t>(status.st_ino);
    file.size_ = static_cast<std::uint64_t>(status.st_size);
    file.modifiedSeconds_ = status.st_mtim.tv_sec;
    file.modifiedNanoseconds_ = status.st_mtim.tv_nsec;
    char tag[96];
    std::snprintf(tag, sizeof(tag), "\"%llx-%llx-%llx-%llx.%lx\"", static_cast<unsigned long long>(file.device_),
                  static_cast<unsigned long long>(file.inode_), static_cast<unsigned long long>(file.size_),
                  static_cast<unsigned long long>(file.modifiedSeconds_), static_cast<unsigned long>(file.modifiedNanoseconds_));
    file.etag_ = tag;
    return file;
}

ServedFile::ServedFile(ServedFile&& other) noexcept { *this = std::move(other); }

ServedFile& ServedFile::operator=(ServedFile&& other) noexcept {
    if (this == &other) return *this;
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
    device_ = other.device_;
    inode_ = other.inode_;
    size_ = other.size_;
    modifiedSeconds_ = other.modifiedSeconds_;
    modifiedNanoseconds_ = other.modifiedNanoseconds_;
    etag_ = std::move(other.etag_);
    return *this;
}

ServedFile::~ServedFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

bool ServedFile::IsAt(const std::filesystem::path& path) const {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           static_cast<std::uint64_t>(status.st_dev) == device_ && static_cast<std::uint64_t>(status.st_ino) == inode_ &&
           SameState(status, size_, modifiedSeconds_, modifiedNanoseconds_);
}

bool ServedFile::Unchanged() const {
    struct stat status;
    return ::fstat(descriptor_, &status) == 0 && SameState(status, size_, modifiedSeconds_, modifiedNanoseconds_);
}

bool ServedFile::ReadAt(std::uint64_t offset, char* into, std::size_t count) const {
    while (count > 0) {
        const ssize_t got = ::pread(descriptor_, into, count, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        into += got;
        count -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

}  // namespace nebutool
