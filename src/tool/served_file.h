// An archive file that `nebu serve` holds open from its start and serves
// from, so that every byte it serves comes from the archive it described in
// archive.json, whatever the path comes to name later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace nebutool {

class ServedFile {
public:
    // Opens `path` for reading as the library's reader does (a regular file,
    // not held by a writer), but refuses a symbolic link rather than follow
    // it. On failure `problem` says why.
    static std::optional<ServedFile> Open(const std::filesystem::path& path, std::string& problem);

    ServedFile(ServedFile&& other) noexcept;
    ServedFile& operator=(ServedFile&& other) noexcept;
    ServedFile(const ServedFile&) = delete;
    ServedFile& operator=(const ServedFile&) = delete;
    ~ServedFile();

    std::uint64_t Size() const { return size_; }
    // A strong validator of the file as opened, quoted: its device, inode,
    // size and modification time. It stays the same while the server runs.
    const std::string& ETag() const { return etag_; }
    // Whether `path` names this very file (not a link to it), unchanged.
    bool IsAt(const std::filesystem::path& path) const;
    // Whether the file still has the size and modification time it had when
    // opened: a file written over in place no longer holds the bytes that
    // were described.
    bool Unchanged() const;
    // Reads `count` bytes from `offset`; false on an error or a file cut short.
    bool ReadAt(std::uint64_t offset, char* into, std::size_t count) const;

private:
    ServedFile() = default;

    int descriptor_ = -1;
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
    std::uint64_t size_ = 0;
    std::int64_t modifiedSeconds_ = 0;
    std::int64_t modifiedNanoseconds_ = 0;
    std::string etag_;
};

}  // namespace nebutool
