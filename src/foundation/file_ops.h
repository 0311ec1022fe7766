// Low-level operations on archive files. Transfers are cut into chunks of at
// most 16 MiB so every system call stays within 32-bit byte counts; nothing is
// buffered: data move straight between the file and the caller's memory.
//
// Every operation on an empty or invalid record fails without a system call.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/file_handle.h"

namespace nebu {

constexpr std::uint64_t kMaxTransferChunk = 16u << 20;

// Opens an existing file for reading, shared with other readers only, with the
// sequential-scan hint; `overlapped` readies it for positioned reads. One
// attempt; the invalid record on failure.
FileHandle OpenFileForRead(const std::wstring& path, bool overlapped);

// A second record of the file an open record refers to, reached without its
// path (whatever the path names now, the same file), in the same mode. The
// invalid record on failure.
FileHandle DuplicateFileRecord(FileHandle file);

// Creates or truncates a file for reading and writing, shared with nobody.
// One attempt; the invalid record on failure.
FileHandle OpenFileForWrite(const std::wstring& path);

// Creates or truncates a file for reading and writing that other shared
// writers may open too; exclusive writers are kept out. Level files are made
// this way. One attempt; the invalid record on failure.
FileHandle CreateSharedFile(const std::wstring& path);

// Closes an open record and leaves it empty; false (and no change) otherwise.
bool CloseFile(FileHandle& file);

// Reads `size` bytes into `buffer`. With an overlapped record and an event the
// reads are positioned, starting at `offset` and leaving the file position
// alone; otherwise they start at the file position and `offset` is ignored.
// True when all bytes were read; `bytesRead` (optional) gets the count, which
// is 0 when waiting for a positioned read failed.
bool ReadFromFile(FileHandle file, void* buffer, std::uint64_t size, std::uint64_t* bytesRead,
                  std::uint64_t offset, NativeEvent event);

// Writes `size` bytes at the file position of a record open for writing. True
// when all were written; a size of 0 is false.
bool WriteToFile(FileHandle file, const void* data, std::uint64_t size, std::uint64_t* bytesWritten);

// Writes `size` bytes at `offset` of a record open for writing, leaving the
// file position alone; several threads may write distinct ranges at once.
// True when all were written; `bytesWritten` (optional) gets the count.
bool WriteToFileAt(FileHandle file, const void* data, std::uint64_t size, std::uint64_t offset,
                   std::uint64_t* bytesWritten);

// Forces what was written to an open record onto the disk.
bool FlushToDisk(FileHandle file);

enum class SeekFrom {
    Start,     // to `distance`
    Forward,   // by `distance` from the position
    Backward,  // by minus `distance` from the position
    End,       // by `distance` from the end
};

bool SeekFile(FileHandle file, std::int64_t distance, SeekFrom origin);

// What TellFile reports when it cannot tell: a closed record, a failed call or
// a position beyond 2^50.
constexpr std::uint64_t kUnknownPosition = 0x7FFFFFFFFFFFFFFF;

std::uint64_t TellFile(FileHandle file);

// The length of an open file; kUnknownPosition when it cannot tell. Moves the
// file position to the end.
std::uint64_t LengthOfFile(FileHandle file);

}  // namespace nebu
