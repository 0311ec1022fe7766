/*
 * Stores the main header as a run of 64-bit values, four offsets and a reserved word. Reading and
 * writing each line the members up in a local array and handle the first MainFieldsPresent of
 * them, so array order is the stored order and must match in both.
 */
#include "format/main_file_header.h"

#include <algorithm>

#include "format/header_fields.h"

namespace nebu {
namespace {

// Counts in the table exceed the list: every field is present.
std::uint32_t MainFieldsPresent(std::uint32_t version) {
    // The cap keeps the loops below inside their arrays of kFieldCount elements.
    return std::min(PresentFields<MainFileHeader>(version), MainFileHeader::kFieldCount);
}

}  // namespace

std::uint32_t MainFileHeader::PayloadSize(std::uint32_t version) const { return 8 * MainFieldsPresent(version); }

bool MainFileHeader::ReadPayload(ByteReader& payload, std::uint32_t version) {
    RequireReadableVersion(version, kLowestVersionRead);
    // Starting from the current values lets fields that the version lacks pass through unchanged.
    std::uint64_t fields[kFieldCount] = {fileInfoOffset, scanInfoOffset, levelsInfoOffset, blocksInfoOffset, reserved};
    const std::uint32_t present = MainFieldsPresent(version);
    for (std::uint32_t i = 0; i < present; ++i) {
        if (!payload.U64(fields[i])) return false;
    }
    fileInfoOffset = fields[0];
    scanInfoOffset = fields[1];
    levelsInfoOffset = fields[2];
    blocksInfoOffset = fields[3];
    reserved = fields[4];
    return true;
}

void MainFileHeader::WritePayload(ByteWriter& payload, std::uint32_t version) const {
    const std::uint64_t fields[kFieldCount] = {fileInfoOffset, scanInfoOffset, levelsInfoOffset, blocksInfoOffset,
                                               reserved};
    const std::uint32_t present = MainFieldsPresent(version);
    for (std::uint32_t i = 0; i < present; ++i) payload.U64(fields[i]);
}

}  // namespace nebu
