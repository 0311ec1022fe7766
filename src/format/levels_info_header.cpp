/*
 * Encodes and decodes the level table, whose entries vary in length because each carries its own
 * list of block indices. Sizes are therefore summed entry by entry, and reading checks lengths
 * twice: once for the fixed parts of the table, then again for each index list. ReadPayload hands
 * its results to the members only after the last field has decoded.
 */
#include "format/levels_info_header.h"

#include "format/header_fields.h"

namespace nebu {
namespace {

bool ReadEntry(ByteReader& in, LevelsInfoEntry& entry) {
    std::uint32_t indexCount = 0;
    // The operands run in stored order, and the fit test must come last because it needs
    // indexCount and the bytes left after it.
    if (!in.U64(entry.offset) || !in.U64(entry.byteSize) || !in.U32(entry.capacity) || !in.U32(indexCount) ||
        !TableFits(in, indexCount, 4)) {
        return false;
    }
    entry.blockIndices.resize(indexCount);
    for (std::uint32_t& index : entry.blockIndices) in.U32(index);
    return true;
}

}  // namespace

std::uint32_t LevelsInfoHeader::PayloadSize(std::uint32_t version) const {
    const std::uint32_t present = PresentFields<LevelsInfoHeader>(version);
    std::uint32_t table = 4;
    for (const LevelsInfoEntry& entry : levels) {
        // A level with three indices takes 24 + 12 = 36 bytes, so a payload with that level alone
        // is 4 + 40 + 8 = 52.
        table += LevelsInfoEntry::kFixedSize + 4 * static_cast<std::uint32_t>(entry.blockIndices.size());
    }
    return (present > 0 ? 4 : 0) + (present > 1 ? table : 0) + (present > 2 ? 8 : 0);
}

bool LevelsInfoHeader::ReadPayload(ByteReader& payload, std::uint32_t version) {
    RequireReadableVersion(version, kLowestVersionRead);
    const std::uint32_t present = PresentFields<LevelsInfoHeader>(version);
    std::uint32_t count = levelCount;
    std::uint64_t spare = reserved;
    if (present > 0 && !payload.U32(count)) return false;
    std::vector<LevelsInfoEntry> entries;
    if (present > 1) {
        std::uint32_t size = 0;
        if (!payload.U32(size) || !TableFits(payload, size, LevelsInfoEntry::kFixedSize)) return false;
        entries.resize(size);
        for (LevelsInfoEntry& entry : entries) {
            // The check above counted only 24 bytes per entry, so the index lists of earlier
            // entries can use up bytes that later ones need.
            if (!ReadEntry(payload, entry)) return false;
        }
    }
    if (present > 2 && !payload.U64(spare)) return false;
    levelCount = count;
    if (present > 1) levels = std::move(entries);
    reserved = spare;
    return true;
}

void LevelsInfoHeader::WritePayload(ByteWriter& payload, std::uint32_t version) const {
    const std::uint32_t present = PresentFields<LevelsInfoHeader>(version);
    if (present > 0) payload.U32(levelCount);
    if (present > 1) {
        payload.U32(static_cast<std::uint32_t>(levels.size()));
        for (const LevelsInfoEntry& entry : levels) {
            payload.U64(entry.offset);
            payload.U64(entry.byteSize);
            payload.U32(entry.capacity);
            payload.U32(static_cast<std::uint32_t>(entry.blockIndices.size()));
            for (std::uint32_t index : entry.blockIndices) payload.U32(index);
        }
    }
    if (present > 2) payload.U64(reserved);
}

}  // namespace nebu
