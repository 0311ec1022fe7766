// POSIX backend of the operating-system seam.
//
// Windows sharing modes are modelled with advisory locks on the open file
// description: readers and shared writers take a shared flock, exclusive
// writers an exclusive one, all without waiting. Such locks also separate two
// opens within one process. (Unlike Windows, a reader may open a file that a
// shared writer holds.)
// Positioned reads are pread calls; they complete before returning, so the
// events that Windows needs for them are plain tokens here.

#include "foundation/platform.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "foundation/wide_text.h"

namespace nebu {
namespace {

// Handles are descriptors plus one, so that descriptor 0 stays distinct from
// the empty handle.
NativeHandle FromDescriptor(int fd) { return static_cast<NativeHandle>(fd) + 1; }
int ToDescriptor(NativeHandle file) { return static_cast<int>(file - 1); }

// Room the Windows backend has for a name, less the long-path prefix that it
// prepends; names that would not fit there are not converted here either.
constexpr std::size_t kShortNameRoom = 511 - 4;
constexpr std::size_t kLongNameRoom = 32767 - 4;

NativeHandle Refuse(int fd) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return kInvalidHandle;
}

std::wstring CanonicalOrUnchanged(const std::wstring& path, std::size_t room) {
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(WideToUtf8(path).c_str(), nullptr), &::free);
    if (!resolved) return path;
    std::wstring canonical = Utf8ToWide(resolved.get());
    if (canonical.empty() || canonical.size() > room) return path;
    return canonical;
}

// Moves a file to another file system: copies it without replacing anything,
// then deletes the source.
bool MoveAcrossFileSystems(const std::string& from, const std::string& to) {
    std::error_code error;
    if (!std::filesystem::copy_file(from, to, std::filesystem::copy_options::none, error)) return false;
    if (::unlink(from.c_str()) == 0) return true;
    ::unlink(to.c_str());
    return false;
}

class PosixPlatform final : public Platform {
public:
    NativeHandle OpenForRead(const std::wstring& path, bool /*positioned*/) override {
        // Without waiting, so that a FIFO cannot hold the open until a writer
        // comes; what is not a regular file is refused before any use.
        const int fd = ::open(WideToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return kInvalidHandle;
        struct stat status;
        if (::fstat(fd, &status) != 0) return Refuse(fd);
        if (!S_ISREG(status.st_mode)) {
            errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
            return Refuse(fd);
        }
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return Refuse(fd);
        if (::flock(fd, LOCK_SH | LOCK_NB) != 0) return Refuse(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        return FromDescriptor(fd);
    }

    NativeHandle OpenForWrite(const std::wstring& path, WriteSharing sharing) override {
        // Truncate only once the lock is held, so a file in use stays intact.
        const int fd = ::open(WideToUtf8(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return kInvalidHandle;
        const int lock = sharing == WriteSharing::Exclusive ? LOCK_EX : LOCK_SH;
        if (::flock(fd, lock | LOCK_NB) != 0) return Refuse(fd);
        // An empty file is left alone: truncating it anyway makes some file
        // systems (ext4) flush the whole file to disk when it is closed.
        struct stat status;
        if (::fstat(fd, &status) != 0) return Refuse(fd);
        if (status.st_size != 0 && ::ftruncate(fd, 0) != 0) return Refuse(fd);
        return FromDescriptor(fd);
    }

    bool Close(NativeHandle file) override { return ::close(ToDescriptor(file)) == 0; }

    Transfer Read(NativeHandle file, void* buffer, std::uint32_t size) override {
        return Loop(size, [&](std::uint32_t done) {
            return ::read(ToDescriptor(file), static_cast<char*>(buffer) + done, size - done);
        });
    }

    Transfer Write(NativeHandle file, const void* data, std::uint32_t size) override {
        return Loop(size, [&](std::uint32_t done) {
            return ::write(ToDescriptor(file), static_cast<const char*>(data) + done, size - done);
        });
    }

    Transfer ReadAt(NativeHandle file, void* buffer, std::uint32_t size, std::uint64_t offset,
                    NativeEvent /*event*/) override {
        return Loop(size, [&](std::uint32_t done) {
            return ::pread(ToDescriptor(file), static_cast<char*>(buffer) + done, size - done,
                           static_cast<off_t>(offset + done));
        });
    }

    Transfer WriteAt(NativeHandle file, const void* data, std::uint32_t size, std::uint64_t offset) override {
        return Loop(size, [&](std::uint32_t done) {
            return ::pwrite(ToDescriptor(file), static_cast<const char*>(data) + done, size - done,
                            static_cast<off_t>(offset + done));
        });
    }

    std::uint64_t CopyRange(NativeHandle source, std::uint64_t offset, NativeHandle target,
                            std::uint64_t size) override {
        constexpr std::uint64_t kStep = std::uint64_t{1} << 30;
        auto from = static_cast<off_t>(offset);
        std::uint64_t copied = 0;
        while (copied < size) {
            const ssize_t moved = ::copy_file_range(ToDescriptor(source), &from, ToDescriptor(target), nullptr,
                                                    static_cast<std::size_t>(std::min(size - copied, kStep)), 0);
            if (moved > 0) {
                copied += static_cast<std::uint64_t>(moved);
            } else if (moved == 0 || errno != EINTR) {
                break;
            }
        }
        return copied;
    }

    std::uint64_t CopyRangeAt(NativeHandle source, std::uint64_t sourceOffset, NativeHandle target,
                              std::uint64_t targetOffset, std::uint64_t size) override {
        constexpr std::uint64_t kStep = std::uint64_t{1} << 30;
        auto from = static_cast<off_t>(sourceOffset);
        auto to = static_cast<off_t>(targetOffset);
        std::uint64_t copied = 0;
        bool inKernel = true;
        while (inKernel && copied < size) {
            const ssize_t moved = ::copy_file_range(ToDescriptor(source), &from, ToDescriptor(target), &to,
                                                    static_cast<std::size_t>(std::min(size - copied, kStep)), 0);
            if (moved > 0) {
                copied += static_cast<std::uint64_t>(moved);
            } else if (moved == 0) {
                return copied;  // the source ends here
            } else if (errno != EINTR) {
                inKernel = false;  // across file systems, say: through memory instead
            }
        }
        constexpr std::size_t kBuffer = std::size_t{1} << 20;
        std::unique_ptr<char[]> buffer;
        while (copied < size) {
            if (!buffer) buffer = std::make_unique<char[]>(kBuffer);
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - copied, kBuffer));
            const ssize_t got = ::pread(ToDescriptor(source), buffer.get(), want, from);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            std::size_t written = 0;
            while (written < static_cast<std::size_t>(got)) {
                const ssize_t put = ::pwrite(ToDescriptor(target), buffer.get() + written,
                                             static_cast<std::size_t>(got) - written, to + static_cast<off_t>(written));
                if (put < 0 && errno == EINTR) continue;
                if (put <= 0) return copied + written;
                written += static_cast<std::size_t>(put);
            }
            from += got;
            to += got;
            copied += static_cast<std::uint64_t>(got);
        }
        return copied;
    }

    bool Seek(NativeHandle file, std::int64_t distance, SeekOrigin origin, std::uint64_t* position) override {
        const int whence = origin == SeekOrigin::Start ? SEEK_SET : origin == SeekOrigin::Current ? SEEK_CUR : SEEK_END;
        const off_t result = ::lseek(ToDescriptor(file), static_cast<off_t>(distance), whence);
        if (result < 0) return false;
        if (position != nullptr) *position = static_cast<std::uint64_t>(result);
        return true;
    }

    bool FlushFile(NativeHandle file) override { return ::fdatasync(ToDescriptor(file)) == 0; }

    void StartWriteBack(NativeHandle file, std::uint64_t offset, std::uint64_t size) override {
#if defined(__linux__)
        // A failure here is found again by the flush that follows.
        ::sync_file_range(ToDescriptor(file), static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
#else
        (void)file, (void)offset, (void)size;
#endif
    }

    bool SetLength(NativeHandle file, std::uint64_t length) override {
        // Beyond the process's file size limit the system would end the
        // process with SIGXFSZ rather than fail the call.
        struct rlimit limit;
        if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && length > limit.rlim_cur) {
            errno = EFBIG;
            return false;
        }
        return ::ftruncate(ToDescriptor(file), static_cast<off_t>(length)) == 0;
    }

    bool CollapseRange(NativeHandle file, std::uint64_t offset, std::uint64_t size) override {
#if defined(__linux__)
        return ::fallocate(ToDescriptor(file), FALLOC_FL_COLLAPSE_RANGE, static_cast<off_t>(offset),
                           static_cast<off_t>(size)) == 0;
#else
        (void)file, (void)offset, (void)size;
        errno = EOPNOTSUPP;
        return false;
#endif
    }

    std::uint64_t AllocationUnit(NativeHandle file) override {
        struct stat status;
        if (::fstat(ToDescriptor(file), &status) != 0 || status.st_blksize <= 0) return 0;
        return static_cast<std::uint64_t>(status.st_blksize);
    }

    std::int32_t LastError() override { return errno; }

    ErrorKind KindOfError(std::int32_t code) override {
        switch (code) {
            case 0:
                return ErrorKind::None;
            case ENOENT:
            case ENOTDIR:
                return ErrorKind::NotFound;
            case EACCES:
            case EPERM:
            case EROFS:
                return ErrorKind::AccessDenied;
            case EWOULDBLOCK:
                return ErrorKind::Locked;
            case ENOSPC:
            case EDQUOT:
            case EFBIG:
                return ErrorKind::NoSpace;
            case EISDIR:
            case EINVAL:  // what OpenForRead sets for a FIFO, device or socket
                return ErrorKind::NotRegularFile;
            default:
                return ErrorKind::Other;
        }
    }

    std::int32_t ErrorCodeOf(ErrorKind kind) override {
        switch (kind) {
            case ErrorKind::None: return 0;
            case ErrorKind::NotFound: return ENOENT;
            case ErrorKind::AccessDenied: return EACCES;
            case ErrorKind::Locked: return EWOULDBLOCK;
            case ErrorKind::NoSpace: return ENOSPC;
            case ErrorKind::NotRegularFile: return EISDIR;
            case ErrorKind::Other: return EIO;
        }
        return EIO;
    }

    std::wstring DescribeError(std::int32_t code) override {
        char text[256] = {};
        // The GNU variant returns the text, which may not be the buffer.
        const char* described = ::strerror_r(code, text, sizeof text);
        return Utf8ToWide(described != nullptr ? described : "unknown error");
    }

    bool FileExists(const std::wstring& path) override { return ::access(WideToUtf8(path).c_str(), F_OK) == 0; }

    bool IsRegularFile(const std::wstring& path) override {
        struct stat status;
        return ::stat(WideToUtf8(path).c_str(), &status) == 0 && S_ISREG(status.st_mode);
    }

    bool RemoveFile(const std::wstring& path) override { return ::unlink(WideToUtf8(path).c_str()) == 0; }

    bool RenameFile(const std::wstring& fromPath, const std::wstring& toPath) override {
        const std::string from = WideToUtf8(fromPath);
        const std::string to = WideToUtf8(toPath);
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
        if (errno == EINVAL || errno == ENOSYS) {
            // A file system without no-replace renames: a hard link refuses an
            // existing name just the same.
            if (::link(from.c_str(), to.c_str()) == 0) {
                if (::unlink(from.c_str()) == 0) return true;
                ::unlink(to.c_str());
                return false;
            }
        }
        return errno == EXDEV && MoveAcrossFileSystems(from, to);
    }

    bool RenameReplacing(const std::wstring& from, const std::wstring& to) override {
        return ::rename(WideToUtf8(from).c_str(), WideToUtf8(to).c_str()) == 0;
    }

    bool FlushFolderOf(const std::wstring& path) override {
        const std::filesystem::path folder = std::filesystem::path(WideToUtf8(path)).parent_path();
        const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool flushed = ::fsync(fd) == 0;
        ::close(fd);
        return flushed;
    }

    bool CopyFileReplacing(const std::wstring& from, const std::wstring& to) override {
        std::error_code error;
        return std::filesystem::copy_file(WideToUtf8(from), WideToUtf8(to),
                                          std::filesystem::copy_options::overwrite_existing, error);
    }

    // Without short names, the canonical absolute path plays their part: one
    // spelling per file.
    std::wstring ShortPathName(const std::wstring& path) override { return CanonicalOrUnchanged(path, kShortNameRoom); }
    std::wstring LongPathName(const std::wstring& path) override { return CanonicalOrUnchanged(path, kLongNameRoom); }

    NativeEvent CreateReadEvent() override { return ++lastEvent; }
    void ResetReadEvent(NativeEvent /*event*/) override {}

    void* ReserveMemory(std::size_t size) override {
        void* address = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        return address == MAP_FAILED ? nullptr : address;
    }

    bool CommitMemory(void* address, std::size_t size) override {
        return ::mprotect(address, size, PROT_READ | PROT_WRITE) == 0;
    }

    void ReleaseMemory(void* address, std::size_t size) override { ::munmap(address, size); }

    std::uint64_t TotalPhysicalMemory() override {
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long pageSize = ::sysconf(_SC_PAGESIZE);
        if (pages <= 0 || pageSize <= 0) return 0;
        return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
    }

    // Joined, not canonicalised: the system resolves "..", "." and links in
    // the joined path exactly as it would have from the current folder.
    std::wstring AbsolutePath(const std::wstring& path) override {
        if (path.empty() || path.front() == L'/') return path;
        std::unique_ptr<char, decltype(&::free)> folder(::getcwd(nullptr, 0), &::free);
        if (!folder) return path;
        std::wstring absolute = Utf8ToWide(folder.get());
        if (absolute.empty() || absolute.back() != L'/') absolute.push_back(L'/');
        return absolute + path;
    }

    bool IsReadOnlyFile(const std::wstring& path) override {
        const std::string name = WideToUtf8(path);
        struct stat status;
        if (::stat(name.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
        if ((status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return true;
        return ::access(name.c_str(), W_OK) != 0 && errno == EACCES;
    }

    NativeHandle DuplicateFile(NativeHandle file) override {
        const int fd = ::fcntl(ToDescriptor(file), F_DUPFD_CLOEXEC, 0);
        return fd < 0 ? kInvalidHandle : FromDescriptor(fd);
    }

private:
    // Repeats a transfer call until `size` bytes moved, the file ended (0) or
    // the call failed for a reason other than an interruption.
    template <class Call>
    static Transfer Loop(std::uint32_t size, Call call) {
        std::uint32_t done = 0;
        while (done < size) {
            const ssize_t moved = call(done);
            if (moved > 0) {
                done += static_cast<std::uint32_t>(moved);
            } else if (moved == 0) {
                break;
            } else if (errno != EINTR) {
                return Transfer{Transfer::Failed, done};
            }
        }
        return Transfer{Transfer::Done, done};
    }

    std::atomic<NativeEvent> lastEvent{kNoEvent};
};

}  // namespace

Platform& SystemPlatform() {
    static PosixPlatform platform;
    return platform;
}

std::optional<FileIdentity> IdentityOfFile(const std::wstring& path) {
    struct stat status;
    if (::stat(WideToUtf8(path).c_str(), &status) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// Advisory locks bind nobody here: what can stop a move is a file that is
// missing or cannot be read.
std::int32_t MoveBlocker(const std::wstring& path) {
    const int fd = ::open(WideToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

}  // namespace nebu
