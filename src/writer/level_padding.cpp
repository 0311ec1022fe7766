/*
 * Measures an open level file by seeking to its end, then fills it with zeros to its padded length
 * and closes it.
 */
#include "writer/level_padding.h"

#include "foundation/file_ops.h"
#include "format/archive_layout.h"

namespace nebu {
namespace {

const char kZeros[kLevelAlignment] = {};

}  // namespace

std::uint64_t OpenFileLength(FileHandle file) {
    // The position stays at the end, where PadAndClose then writes its zeros.
    if (!SeekFile(file, 0, SeekFrom::End)) return 0;
    const std::uint64_t length = TellFile(file);
    return length == kUnknownPosition ? 0 : length;
}

bool PadAndClose(FileHandle& file, std::uint64_t& paddedLength, bool durable) {
    const std::uint64_t length = OpenFileLength(file);
    const std::uint64_t padded = PaddedLevelBytes(length);
    if (padded > length && !WriteToFile(file, kZeros, padded - length, nullptr)) return false;
    if (durable && !FlushToDisk(file)) return false;
    // Reached only once padding and any flush succeeded.
    CloseFile(file);
    paddedLength = padded;
    return true;
}

}  // namespace nebu
