// Win32 backend of the operating-system seam, and the library's entry point.
//
// Wide strings are UTF-16 here and go to the wide API unchanged. Positioned
// reads are overlapped reads that carry the offset and the caller's event and
// are waited for before returning.

#include "foundation/platform.h"

#include <windows.h>

#include <io.h>
#include <stdio.h>

#include <algorithm>
#include <vector>

namespace nebu {
namespace {

HANDLE ToHandle(NativeHandle file) { return reinterpret_cast<HANDLE>(file); }
NativeHandle FromHandle(HANDLE handle) {
    return handle == INVALID_HANDLE_VALUE ? kInvalidHandle : reinterpret_cast<NativeHandle>(handle);
}

constexpr DWORD kShortNameBuffer = 512;
constexpr DWORD kLongNameBuffer = 32768;
constexpr std::size_t kPrefixLength = 4;  // "\\?\"

// The absolute spelling of a path: relative to the current folder, with "."
// and ".." resolved, separators made '\\' and doubled ones merged. The path
// unchanged when the system cannot tell.
std::wstring FullPathName(const std::wstring& path) {
    const DWORD room = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (room == 0) return path;
    std::vector<wchar_t> full(room);
    const DWORD length = ::GetFullPathNameW(path.c_str(), room, full.data(), nullptr);
    if (length == 0 || length >= room) return path;
    return std::wstring(full.data(), length);
}

// The system's name for the prefixed path, without the prefix; the path
// unchanged when the call fails or the name does not fit the buffer. The
// prefix turns the system's own clean-up of the path off, so the path is
// made absolute and clean first.
template <class Convert>
std::wstring ConvertedName(const std::wstring& path, DWORD bufferSize, Convert convert) {
    const std::wstring prefixed = L"\\\\?\\" + FullPathName(path);
    std::vector<wchar_t> buffer(bufferSize);
    const DWORD length = convert(prefixed.c_str(), buffer.data(), bufferSize);
    if (length < 1 || length >= bufferSize || length < kPrefixLength) return path;
    return std::wstring(buffer.data() + kPrefixLength, length - kPrefixLength);
}

// FILE_RENAME_INFO as FileRenameInfoEx takes it, with flags in place of the
// replace-if-exists byte.
struct RenameInformation {
    DWORD flags;
    HANDLE rootDirectory;
    DWORD fileNameLength;
    WCHAR fileName[1];
};
constexpr int kFileRenameInfoEx = 22;
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;

// Renames with POSIX semantics, which replace a file that readers hold open
// (they keep reading the old one). Windows 10 1809 and later on NTFS; false
// elsewhere.
bool RenameOverOpenFile(const std::wstring& from, const std::wstring& to) {
    const std::wstring full = FullPathName(to);
    std::vector<char> buffer(sizeof(RenameInformation) + full.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<RenameInformation*>(buffer.data());
    info->flags = kRenameReplaceIfExists | kRenamePosixSemantics;
    info->rootDirectory = nullptr;
    info->fileNameLength = static_cast<DWORD>(full.size() * sizeof(wchar_t));
    std::copy(full.begin(), full.end(), info->fileName);
    // The writer holds `from` sharing only deletion; this handle asks for no more.
    const HANDLE file = ::CreateFileW(from.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                      /*hTemplateFile=*/nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const BOOL renamed = ::SetFileInformationByHandle(file, static_cast<FILE_INFO_BY_HANDLE_CLASS>(kFileRenameInfoEx),
                                                      info, static_cast<DWORD>(buffer.size()));
    const bool flushed = renamed && ::FlushFileBuffers(file);
    ::CloseHandle(file);
    return renamed && flushed;
}

Transfer Completed(BOOL succeeded, DWORD bytes) {
    return Transfer{succeeded ? Transfer::Done : Transfer::Failed, static_cast<std::uint32_t>(bytes)};
}

class Win32Platform final : public Platform {
public:
    NativeHandle OpenForRead(const std::wstring& path, bool positioned) override {
        const DWORD flags = FILE_FLAG_SEQUENTIAL_SCAN | (positioned ? FILE_FLAG_OVERLAPPED : 0);
        // Sharing deletion lets a writer put a new archive in this one's place
        // while it is read; the reader goes on reading the old one.
        const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                            /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING, flags,
                                            /*hTemplateFile=*/nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            // A folder is refused as access denied; say what it is.
            const DWORD error = ::GetLastError();
            const DWORD attributes = ::GetFileAttributesW(path.c_str());
            const bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            ::SetLastError(error == ERROR_ACCESS_DENIED && folder ? ERROR_DIRECTORY : error);
            return kInvalidHandle;
        }
        // Devices and pipes open here too; only files on disk are kept.
        if (::GetFileType(handle) != FILE_TYPE_DISK) {
            ::CloseHandle(handle);
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return kInvalidHandle;
        }
        return FromHandle(handle);
    }

    NativeHandle OpenForWrite(const std::wstring& path, WriteSharing sharing) override {
        // An exclusive file may still be renamed, so that its writer can move
        // it into place while it holds it.
        const DWORD shareMode =
            sharing == WriteSharing::Exclusive ? FILE_SHARE_DELETE : FILE_SHARE_READ | FILE_SHARE_WRITE;
        return FromHandle(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, shareMode,
                                        /*lpSecurityAttributes=*/nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                        /*hTemplateFile=*/nullptr));
    }

    bool Close(NativeHandle file) override { return ::CloseHandle(ToHandle(file)) != 0; }

    Transfer Read(NativeHandle file, void* buffer, std::uint32_t size) override {
        DWORD bytes = 0;
        const BOOL succeeded = ::ReadFile(ToHandle(file), buffer, size, &bytes, /*lpOverlapped=*/nullptr);
        return Completed(succeeded, bytes);
    }

    Transfer Write(NativeHandle file, const void* data, std::uint32_t size) override {
        DWORD bytes = 0;
        const BOOL succeeded = ::WriteFile(ToHandle(file), data, size, &bytes, /*lpOverlapped=*/nullptr);
        return Completed(succeeded, bytes);
    }

    Transfer ReadAt(NativeHandle file, void* buffer, std::uint32_t size, std::uint64_t offset,
                    NativeEvent event) override {
        OVERLAPPED overlapped = {};
        overlapped.Offset = static_cast<DWORD>(offset);
        overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
        overlapped.hEvent = reinterpret_cast<HANDLE>(event);
        if (overlapped.hEvent != nullptr) ::ResetEvent(overlapped.hEvent);

        DWORD bytes = 0;
        if (::ReadFile(ToHandle(file), buffer, size, &bytes, &overlapped)) return Transfer{Transfer::Done, bytes};
        const DWORD error = ::GetLastError();
        if (error != ERROR_IO_PENDING) {
            return Transfer{Transfer::Failed, error == ERROR_HANDLE_EOF ? 0 : static_cast<std::uint32_t>(bytes)};
        }
        ::SetLastError(0);
        if (!::GetOverlappedResult(ToHandle(file), &overlapped, &bytes, /*bWait=*/TRUE)) {
            return Transfer{Transfer::WaitFailed, 0};
        }
        return Transfer{Transfer::Done, bytes};
    }

    // Windows has no copy between two open handles: the caller's buffer serves.
    Transfer WriteAt(NativeHandle file, const void* data, std::uint32_t size, std::uint64_t offset) override {
        OVERLAPPED overlapped = {};
        overlapped.Offset = static_cast<DWORD>(offset);
        overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD bytes = 0;
        const BOOL succeeded = ::WriteFile(ToHandle(file), data, size, &bytes, &overlapped);
        return Completed(succeeded, bytes);
    }

    std::uint64_t CopyRange(NativeHandle, std::uint64_t, NativeHandle, std::uint64_t) override { return 0; }

    // Windows has no in-system copy of a range: positioned transfers on the
    // plain handles through a buffer.
    std::uint64_t CopyRangeAt(NativeHandle source, std::uint64_t sourceOffset, NativeHandle target,
                              std::uint64_t targetOffset, std::uint64_t size) override {
        constexpr DWORD kBuffer = DWORD{1} << 20;
        std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, kBuffer)));
        auto at = [](std::uint64_t offset) {
            OVERLAPPED overlapped = {};
            overlapped.Offset = static_cast<DWORD>(offset);
            overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
            return overlapped;
        };
        std::uint64_t copied = 0;
        while (copied < size) {
            const auto want = static_cast<DWORD>(std::min<std::uint64_t>(size - copied, kBuffer));
            DWORD got = 0;
            OVERLAPPED reading = at(sourceOffset + copied);
            if (!::ReadFile(ToHandle(source), buffer.data(), want, &got, &reading) || got == 0) break;
            DWORD written = 0;
            while (written < got) {
                DWORD put = 0;
                OVERLAPPED writing = at(targetOffset + copied + written);
                if (!::WriteFile(ToHandle(target), buffer.data() + written, got - written, &put, &writing) || put == 0) {
                    return copied + written;
                }
                written += put;
            }
            copied += got;
        }
        return copied;
    }

    bool Seek(NativeHandle file, std::int64_t distance, SeekOrigin origin, std::uint64_t* position) override {
        const DWORD method = origin == SeekOrigin::Start ? FILE_BEGIN : origin == SeekOrigin::Current ? FILE_CURRENT
                                                                                                      : FILE_END;
        LARGE_INTEGER move;
        move.QuadPart = distance;
        LARGE_INTEGER reached;
        if (!::SetFilePointerEx(ToHandle(file), move, &reached, method)) return false;
        if (position != nullptr) *position = static_cast<std::uint64_t>(reached.QuadPart);
        return true;
    }

    bool FlushFile(NativeHandle file) override { return ::FlushFileBuffers(ToHandle(file)) != 0; }

    // Windows has no call that starts a file's write-back without waiting.
    void StartWriteBack(NativeHandle, std::uint64_t, std::uint64_t) override {}

    bool SetLength(NativeHandle file, std::uint64_t length) override {
        FILE_END_OF_FILE_INFO end = {};
        end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
        return ::SetFileInformationByHandle(ToHandle(file), FileEndOfFileInfo, &end, sizeof end) != 0;
    }

    // NTFS cannot take a range out of a file's middle.
    bool CollapseRange(NativeHandle, std::uint64_t, std::uint64_t) override {
        ::SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }

    std::uint64_t AllocationUnit(NativeHandle) override { return 0; }

    std::int32_t LastError() override { return static_cast<std::int32_t>(::GetLastError()); }

    ErrorKind KindOfError(std::int32_t code) override {
        switch (static_cast<DWORD>(code)) {
            case ERROR_SUCCESS:
                return ErrorKind::None;
            case ERROR_FILE_NOT_FOUND:
            case ERROR_PATH_NOT_FOUND:
            case ERROR_INVALID_NAME:
                return ErrorKind::NotFound;
            case ERROR_ACCESS_DENIED:
            case ERROR_WRITE_PROTECT:
                return ErrorKind::AccessDenied;
            case ERROR_SHARING_VIOLATION:
            case ERROR_LOCK_VIOLATION:
                return ErrorKind::Locked;
            case ERROR_DISK_FULL:
            case ERROR_HANDLE_DISK_FULL:
                return ErrorKind::NoSpace;
            case ERROR_INVALID_PARAMETER:  // what OpenForRead sets for a device or pipe
            case ERROR_DIRECTORY:          // and for a folder
                return ErrorKind::NotRegularFile;
            default:
                return ErrorKind::Other;
        }
    }

    std::int32_t ErrorCodeOf(ErrorKind kind) override {
        switch (kind) {
            case ErrorKind::None: return ERROR_SUCCESS;
            case ErrorKind::NotFound: return ERROR_FILE_NOT_FOUND;
            case ErrorKind::AccessDenied: return ERROR_ACCESS_DENIED;
            case ErrorKind::Locked: return ERROR_SHARING_VIOLATION;
            case ErrorKind::NoSpace: return ERROR_DISK_FULL;
            case ErrorKind::NotRegularFile: return ERROR_INVALID_PARAMETER;
            case ErrorKind::Other: return ERROR_GEN_FAILURE;
        }
        return ERROR_GEN_FAILURE;
    }

    std::wstring DescribeError(std::int32_t code) override {
        wchar_t* text = nullptr;
        const DWORD length = ::FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
            /*lpSource=*/nullptr, static_cast<DWORD>(code), /*dwLanguageId=*/0, reinterpret_cast<LPWSTR>(&text), 0,
            /*Arguments=*/nullptr);
        std::wstring described = length > 0 && text != nullptr ? std::wstring(text, length) : L"unknown error";
        if (text != nullptr) ::LocalFree(text);
        while (!described.empty() && (described.back() == L'\n' || described.back() == L'\r' || described.back() == L' ')) {
            described.pop_back();
        }
        return described;
    }

    bool FileExists(const std::wstring& path) override { return ::_waccess(path.c_str(), 0) == 0; }

    // Reserved names such as NUL or COM1 report plain file attributes, in any
    // folder; they are told apart by their full name, which lies in the device
    // namespace ("\\.\").
    bool IsRegularFile(const std::wstring& path) override {
        if (FullPathName(path).rfind(L"\\\\.\\", 0) == 0) return false;
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES &&
               (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
    }

    bool RemoveFile(const std::wstring& path) override { return ::_wremove(path.c_str()) == 0; }

    bool RenameFile(const std::wstring& from, const std::wstring& to) override {
        return ::_wrename(from.c_str(), to.c_str()) == 0;
    }

    bool RenameReplacing(const std::wstring& from, const std::wstring& to) override {
        if (RenameOverOpenFile(from, to)) return true;
        constexpr DWORD kThrough = MOVEFILE_WRITE_THROUGH;
        if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | kThrough)) return true;
        const DWORD refusal = ::GetLastError();
        if (refusal != ERROR_ACCESS_DENIED && refusal != ERROR_SHARING_VIOLATION) return false;
        // Readers hold `to`, and this system replaces no file in use. It can
        // rename one, though: the old file moves aside (its readers keep it)
        // and goes once they close it. Until the new one is in, `to` is
        // missing, never broken.
        const std::wstring aside = to + L".replaced" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                   std::to_wstring(::GetTickCount64());
        if (!::MoveFileExW(to.c_str(), aside.c_str(), kThrough)) {
            ::SetLastError(refusal);
            return false;
        }
        if (!::MoveFileExW(from.c_str(), to.c_str(), kThrough)) {
            const DWORD error = ::GetLastError();
            ::MoveFileExW(aside.c_str(), to.c_str(), kThrough);
            ::SetLastError(error);
            return false;
        }
        // A read-only file cannot be deleted: the copy moved aside is
        // cleared first, so that it goes with its last reader.
        const DWORD attributes = ::GetFileAttributesW(aside.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
            ::SetFileAttributesW(aside.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
        }
        ::DeleteFileW(aside.c_str());
        return true;
    }

    // MOVEFILE_WRITE_THROUGH has made the replacement durable already.
    bool FlushFolderOf(const std::wstring&) override { return true; }

    bool CopyFileReplacing(const std::wstring& from, const std::wstring& to) override {
        return ::CopyFileW(from.c_str(), to.c_str(), /*bFailIfExists=*/FALSE) != 0;
    }

    std::wstring ShortPathName(const std::wstring& path) override {
        return ConvertedName(path, kShortNameBuffer, ::GetShortPathNameW);
    }

    // Some systems (Wine) return short components unexpanded behind the
    // prefix; a path that came back unchanged and fits the classic limit is
    // asked again without it, which on Windows gives the same long name.
    std::wstring LongPathName(const std::wstring& path) override {
        std::wstring converted = ConvertedName(path, kLongNameBuffer, ::GetLongPathNameW);
        if (converted != path || path.size() >= MAX_PATH) return converted;
        std::vector<wchar_t> buffer(kLongNameBuffer);
        const DWORD length = ::GetLongPathNameW(path.c_str(), buffer.data(), kLongNameBuffer);
        if (length < 1 || length >= kLongNameBuffer) return path;
        return std::wstring(buffer.data(), length);
    }

    NativeEvent CreateReadEvent() override {
        return reinterpret_cast<NativeEvent>(::CreateEventW(/*lpEventAttributes=*/nullptr, /*bManualReset=*/TRUE,
                                                            /*bInitialState=*/FALSE, /*lpName=*/nullptr));
    }

    void ResetReadEvent(NativeEvent event) override { ::ResetEvent(reinterpret_cast<HANDLE>(event)); }

    void* ReserveMemory(std::size_t size) override {
        return ::VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
    }

    bool CommitMemory(void* address, std::size_t size) override {
        return ::VirtualAlloc(address, size, MEM_COMMIT, PAGE_READWRITE) != nullptr;
    }

    void ReleaseMemory(void* address, std::size_t /*size*/) override { ::VirtualFree(address, 0, MEM_RELEASE); }

    std::uint64_t TotalPhysicalMemory() override {
        MEMORYSTATUSEX status = {};
        status.dwLength = sizeof status;
        return ::GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
    }

    std::wstring AbsolutePath(const std::wstring& path) override {
        if (path.rfind(L"\\\\?\\", 0) == 0) return path;
        std::wstring full = FullPathName(path);
        // Every system call drops them from the name as it goes; some
        // versions of GetFullPathNameW do too, but not all.
        const std::size_t nameStart = full.find_last_of(L"\\/") + 1;
        std::size_t end = full.size();
        while (end > nameStart && (full[end - 1] == L'.' || full[end - 1] == L' ')) --end;
        if (end > nameStart) full.erase(end);
        return full;
    }

    bool IsReadOnlyFile(const std::wstring& path) override {
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
               (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    }

    NativeHandle DuplicateFile(NativeHandle file) override {
        HANDLE duplicate = nullptr;
        const HANDLE process = ::GetCurrentProcess();
        if (!::DuplicateHandle(process, ToHandle(file), process, &duplicate, 0, /*bInheritHandle=*/FALSE,
                               DUPLICATE_SAME_ACCESS)) {
            return kInvalidHandle;
        }
        return FromHandle(duplicate);
    }
};

}  // namespace

Platform& SystemPlatform() {
    static Win32Platform platform;
    return platform;
}

std::optional<FileIdentity> IdentityOfFile(const std::wstring& path) {
    // Attribute access is not weighed against other holders' sharing; backup
    // semantics let folders open too.
    const HANDLE file = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                      /*hTemplateFile=*/nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION information = {};
    const BOOL known = ::GetFileInformationByHandle(file, &information);
    ::CloseHandle(file);
    if (!known) return std::nullopt;
    return FileIdentity{information.dwVolumeSerialNumber,
                        (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
}

std::int32_t MoveBlocker(const std::wstring& path) {
    // What a rename needs, with full sharing: only another holder's refusal
    // to share stands in the way.
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | DELETE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                      /*hTemplateFile=*/nullptr);
    if (file == INVALID_HANDLE_VALUE) return static_cast<std::int32_t>(::GetLastError());
    ::CloseHandle(file);
    return 0;
}

}  // namespace nebu

// The library keeps no per-thread state, so it asks not to be told of every
// thread that starts or ends in the host. Process-wide objects are built by
// the runtime before this is called and destroyed at unload.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) ::DisableThreadLibraryCalls(instance);
    return TRUE;
}
