// The operating-system seam. Everything the library asks of the system goes
// through Platform; each supported system has one implementation file
// (platform_posix.cpp, platform_win32.cpp) and nothing else includes a system
// header.
//
// Calls are thin: one system request each, no buffering, no retries beyond
// what it takes to finish one request (interrupted or partial transfers).
// Unless noted, every call may be made from any thread; calls on one handle
// that use its file position need external serialisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace nebu {

// An open file as the system knows it. 0 means no file; all ones means a
// failed open, matching the two states of FileHandle.
using NativeHandle = std::uintptr_t;
constexpr NativeHandle kNoHandle = 0;
constexpr NativeHandle kInvalidHandle = ~NativeHandle{0};

// A completion event for positioned reads; 0 means none.
using NativeEvent = std::uintptr_t;
constexpr NativeEvent kNoEvent = 0;

enum class SeekOrigin { Start, Current, End };

// Outcome of one transfer of at most 2^32 - 1 bytes.
struct Transfer {
    enum Status {
        Done,        // the request completed; fewer bytes than asked means end of file
        Failed,      // the system refused or broke off; `bytes` is what it reported
        WaitFailed,  // waiting for a pending read failed; nothing counts as read
    };
    Status status;
    std::uint32_t bytes;
};

class Platform {
public:
    virtual ~Platform() = default;

    // Opens an existing regular file for reading, shared with other readers
    // and closed to writers; `positioned` prepares it for ReadAt. Anything
    // else (a directory, FIFO, device or socket) is refused without waiting
    // on it. kInvalidHandle on failure.
    virtual NativeHandle OpenForRead(const std::wstring& path, bool positioned) = 0;
    // Creates or truncates a file for reading and writing. Exclusive files are
    // shared with nobody (but may be renamed while open); shared ones admit
    // other shared writers and keep exclusive ones out. A file that cannot be
    // had is neither opened nor truncated.
    enum class WriteSharing { Exclusive, Shared };
    virtual NativeHandle OpenForWrite(const std::wstring& path, WriteSharing sharing) = 0;
    virtual bool Close(NativeHandle file) = 0;

    // Reads or writes at the file position and advances it.
    virtual Transfer Read(NativeHandle file, void* buffer, std::uint32_t size) = 0;
    virtual Transfer Write(NativeHandle file, const void* data, std::uint32_t size) = 0;
    // Reads at `offset` without using the file position, signalling `event` on
    // completion. Safe to call concurrently on one handle with distinct events.
    virtual Transfer ReadAt(NativeHandle file, void* buffer, std::uint32_t size, std::uint64_t offset,
                            NativeEvent event) = 0;
    // Writes at `offset` of a file open for writing without using the file
    // position. Safe to call concurrently on one handle for distinct ranges.
    virtual Transfer WriteAt(NativeHandle file, const void* data, std::uint32_t size, std::uint64_t offset) = 0;
    // Appends up to `size` bytes of `source`, taken from `offset`, at the file
    // position of `target`, without passing them through user memory where
    // the system can. Returns the bytes so copied: 0 where the system has no
    // such copy; the caller moves the rest itself.
    virtual std::uint64_t CopyRange(NativeHandle source, std::uint64_t offset, NativeHandle target,
                                    std::uint64_t size) = 0;
    // Copies up to `size` bytes of `source` from `sourceOffset` into `target`
    // at `targetOffset`, using neither file position, so that several copies
    // into one file may run side by side. Without passing the bytes through
    // user memory where the system can, through a buffer otherwise. Both
    // handles are plain (not opened for ReadAt). Returns the bytes copied:
    // fewer than `size` when the source ends early or a transfer fails.
    virtual std::uint64_t CopyRangeAt(NativeHandle source, std::uint64_t sourceOffset, NativeHandle target,
                                      std::uint64_t targetOffset, std::uint64_t size) = 0;
    // Moves the file position; stores the new one in `position` if given.
    virtual bool Seek(NativeHandle file, std::int64_t distance, SeekOrigin origin, std::uint64_t* position) = 0;
    // Forces what was written to the file onto the disk, with what it takes
    // to read it back after a crash.
    virtual bool FlushFile(NativeHandle file) = 0;
    // Starts writing `size` bytes from `offset` of the file to the disk and
    // returns without waiting, so that a later FlushFile has less left to
    // do. Only a hint: systems without it do nothing.
    virtual void StartWriteBack(NativeHandle file, std::uint64_t offset, std::uint64_t size) = 0;
    // Cuts the file to `length` bytes or extends it with zeros, which file
    // systems that can keep as holes, taking no space.
    virtual bool SetLength(NativeHandle file, std::uint64_t length) = 0;
    // Removes [offset, offset + size) from the file without moving bytes:
    // what followed moves down by `size` and the file gets shorter. Both are
    // multiples of AllocationUnit and the range ends before the file does.
    // False, changing nothing, where the file system cannot.
    virtual bool CollapseRange(NativeHandle file, std::uint64_t offset, std::uint64_t size) = 0;
    // The unit in which the file system gives the file its space; 0 when it
    // cannot be told.
    virtual std::uint64_t AllocationUnit(NativeHandle file) = 0;

    // The system's error code of the calling thread's last failed call.
    virtual std::int32_t LastError() = 0;
    // What a system error code means, as far as a host can act on it.
    enum class ErrorKind { None, NotFound, AccessDenied, Locked, NoSpace, NotRegularFile, Other };
    virtual ErrorKind KindOfError(std::int32_t code) = 0;
    // A code of the given kind (for tests that stand in for the system).
    virtual std::int32_t ErrorCodeOf(ErrorKind kind) = 0;
    // The system's words for an error code.
    virtual std::wstring DescribeError(std::int32_t code) = 0;

    virtual bool FileExists(const std::wstring& path) = 0;
    // Whether `path` names an existing regular file (following links), asked
    // without opening it.
    virtual bool IsRegularFile(const std::wstring& path) = 0;
    virtual bool RemoveFile(const std::wstring& path) = 0;
    // Moves a file, across volumes too; never replaces an existing `to`.
    virtual bool RenameFile(const std::wstring& from, const std::wstring& to) = 0;
    // Puts `from` in the place of `to` in one step within one folder: at
    // every moment `to` names the old file or the new one. Readers that hold
    // the old file open keep reading it.
    virtual bool RenameReplacing(const std::wstring& from, const std::wstring& to) = 0;
    // Makes the changes to the entries of the folder holding `path` (a
    // replacement, a removal) durable; true where the system needs nothing.
    virtual bool FlushFolderOf(const std::wstring& path) = 0;
    // Copies a file, replacing an existing `to`.
    virtual bool CopyFileReplacing(const std::wstring& from, const std::wstring& to) = 0;
    // One canonical spelling of an existing file (its short name where the
    // system has them), the path unchanged when there is none.
    virtual std::wstring ShortPathName(const std::wstring& path) = 0;
    // The full spelling of an existing file, the path unchanged otherwise.
    virtual std::wstring LongPathName(const std::wstring& path) = 0;

    // A new non-signalled, manual-reset event. Events are never destroyed.
    virtual NativeEvent CreateReadEvent() = 0;
    virtual void ResetReadEvent(NativeEvent event) = 0;

    // Address space without backing; nullptr on failure.
    virtual void* ReserveMemory(std::size_t size) = 0;
    // Backs [address, address + size) of a reservation with zeroed memory.
    virtual bool CommitMemory(void* address, std::size_t size) = 0;
    // Returns a whole reservation made by ReserveMemory.
    virtual void ReleaseMemory(void* address, std::size_t size) = 0;
    virtual std::uint64_t TotalPhysicalMemory() = 0;

    // Where writers put archives.
    //
    // The absolute spelling of `path` as the system resolves it now: against
    // the current folder, and on Windows without the trailing dots and
    // spaces the system drops from a name (a "\\?\" path is taken as it
    // is). Names made from it ("<path>0", "<path>.writing") then name files
    // beside the one the system makes at `path`, wherever the current folder
    // goes later. The path unchanged when the system cannot tell.
    virtual std::wstring AbsolutePath(const std::wstring& path) = 0;
    // Whether `path` names an existing file marked read-only: the Windows
    // attribute, or on POSIX a file without write permission for the caller
    // (or for anyone, which a superuser is not held back by).
    virtual bool IsReadOnlyFile(const std::wstring& path) = 0;

    // A second handle of the open file `file`, without going through a path:
    // a file put in the path's place meanwhile is not the one it refers to.
    // It shares the mode (positioned or not), the file position and the
    // sharing of `file`, and is closed on its own. kInvalidHandle on failure.
    virtual NativeHandle DuplicateFile(NativeHandle file) = 0;
};

// This system's backend.
Platform& SystemPlatform();

// The backend in use: the system's, unless a test has installed another to
// observe or fault the calls.
Platform& ActivePlatform();

// Installs `platform` (nullptr for the system's) and returns the previous
// override. Only for tests, while no other thread uses the file layer.
Platform* OverridePlatform(Platform* platform);

// ---- Which file a path names ----
// Free calls rather than Platform members: nothing stands in for them.

// What one file is, however it is spelled: its volume and its index there
// (device and inode on POSIX). Two paths name the same file exactly when
// their identities are equal, hard links and symbolic links included.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool operator==(const FileIdentity& other) const { return volume == other.volume && index == other.index; }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// The identity of the existing file or folder `path` names, following links.
// Asked without reading it and whatever other holders share, so it never
// waits and is never refused for a lock; none when nothing is there.
std::optional<FileIdentity> IdentityOfFile(const std::wstring& path);

// 0 when the existing file `path` can be opened for reading and moved now,
// else the system's error code: missing, unreadable, or held by another
// holder that shares neither reading nor deletion.
std::int32_t MoveBlocker(const std::wstring& path);

}  // namespace nebu
