// Finishing a level file: zeros up to its padded length.
#pragma once

#include <cstdint>

#include "foundation/file_handle.h"

namespace nebu {

// The length of an open file; 0 when it cannot be told.
std::uint64_t OpenFileLength(FileHandle file);

// Appends zeros up to the padded length and closes the file, flushing it
// to the disk first when `durable`. On success the padded length is stored
// in `paddedLength`; a failed write leaves it and the file alone.
bool PadAndClose(FileHandle& file, std::uint64_t& paddedLength, bool durable);

}  // namespace nebu
