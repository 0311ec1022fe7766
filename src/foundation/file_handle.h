// The record of an open archive file, copied freely between the streams, the
// writer engine and the reader's read tasks.
#pragma once

#include <cstdint>

#include "foundation/platform.h"

namespace nebu {

// Copies refer to the same open file; only the owner that opened it (a stream
// or the writer engine) closes it.
//
// States: empty (no handle, role Read: nothing opened yet), invalid (the
// invalid handle, role Invalid: a failed open or a closed stream), open for
// reading or open for writing.
struct FileHandle {
    enum Role : std::uint8_t { Read = 0, Write = 1, Invalid = 2 };

    NativeHandle handle = kNoHandle;
    std::uint8_t role = Read;
    bool overlapped = false;  // opened for positioned reads

    static FileHandle InvalidRecord() { return FileHandle{kInvalidHandle, Invalid, false}; }

    bool IsOpen() const { return handle != kNoHandle && handle != kInvalidHandle && role != Invalid; }
};

}  // namespace nebu
