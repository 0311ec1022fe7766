/*
 * Encodes and decodes the block table as a count, a length-prefixed run of fixed-size entries and
 * a trailing 64-bit word. The version decides how many of these three fields are present.
 * PayloadSize, ReadPayload and WritePayload all take that number from PresentFields, so they agree
 * on the layout.
 */
#include "format/blocks_info_header.h"

#include "format/header_fields.h"

namespace nebu {
namespace {

void WriteEntry(ByteWriter& out, const BlocksInfoEntry& entry) {
    out.U32(entry.pointCount);
    out.U32(entry.lastLevel);
    out.U32(entry.lastLevelCount);
    out.U32(entry.spare);
    WriteBox(out, entry.box);
}

// Ignores the results of its reads, so the caller must first make sure that 64 bytes per entry
// remain.
void ReadEntry(ByteReader& in, BlocksInfoEntry& entry) {
    in.U32(entry.pointCount);
    in.U32(entry.lastLevel);
    in.U32(entry.lastLevelCount);
    in.U32(entry.spare);
    ReadBox(in, entry.box);
}

}  // namespace

std::uint32_t BlocksInfoHeader::PayloadSize(std::uint32_t version) const {
    const std::uint32_t present = PresentFields<BlocksInfoHeader>(version);
    // Two blocks make this 4 + 2 * 64 = 132, and the whole payload 4 + 132 + 8 = 144 bytes.
    const auto table = static_cast<std::uint32_t>(4 + BlocksInfoEntry::kEncodedSize * blocks.size());
    return (present > 0 ? 4 : 0) + (present > 1 ? table : 0) + (present > 2 ? 8 : 0);
}

bool BlocksInfoHeader::ReadPayload(ByteReader& payload, std::uint32_t version) {
    RequireReadableVersion(version, kLowestVersionRead);
    const std::uint32_t present = PresentFields<BlocksInfoHeader>(version);
    std::uint32_t count = blockCount;
    std::uint64_t spare = reserved;
    if (present > 0 && !payload.U32(count)) return false;
    std::vector<BlocksInfoEntry> entries;
    if (present > 1) {
        std::uint32_t size = 0;
        if (!payload.U32(size) || !TableFits(payload, size, BlocksInfoEntry::kEncodedSize)) return false;
        entries.resize(size);
        for (BlocksInfoEntry& entry : entries) ReadEntry(payload, entry);
    }
    if (present > 2 && !payload.U64(spare)) return false;
    // Members change only from here on, so a payload that ends early leaves the header as it was.
    blockCount = count;
    if (present > 1) blocks = std::move(entries);
    reserved = spare;
    return true;
}

void BlocksInfoHeader::WritePayload(ByteWriter& payload, std::uint32_t version) const {
    const std::uint32_t present = PresentFields<BlocksInfoHeader>(version);
    if (present > 0) payload.U32(blockCount);
    if (present > 1) {
        payload.U32(static_cast<std::uint32_t>(blocks.size()));
        for (const BlocksInfoEntry& entry : blocks) WriteEntry(payload, entry);
    }
    if (present > 2) payload.U64(reserved);
}

}  // namespace nebu
