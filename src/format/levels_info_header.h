// The level table: where each level's points lie and how many points one
// block puts into it.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/io_header.h"

namespace nebu {

// One level, 24 bytes plus 4 per block index:
//   u64 offset        start of the level's point data
//   u64 byteSize      length of the level's data, padding included
//   u32 capacity      most points one block holds in the level
//   u32 count, u32[]  blockIndices (written empty)
struct LevelsInfoEntry {
    static constexpr std::uint32_t kFixedSize = 24;

    std::uint64_t offset = 0;
    std::uint64_t byteSize = 0;
    std::uint32_t capacity = 0;
    std::vector<std::uint32_t> blockIndices;
};

class LevelsInfoHeader final : public qkbase::IOHeader_CRTP<LevelsInfoHeader> {
public:
    static constexpr std::uint64_t kTypeIdentifier = 0x97C202FD008C6B3F;
    static constexpr std::uint32_t kCurrentVersion = 100;
    static constexpr std::uint32_t kLowestVersionRead = 100;
    static constexpr std::uint32_t kVersionTable[] = {100, 3};

    std::uint32_t levelCount = 0;  // written as set, independent of levels.size()
    std::vector<LevelsInfoEntry> levels;
    std::uint64_t reserved = 0;

private:
    std::uint32_t PayloadSize(std::uint32_t version) const override;
    bool ReadPayload(ByteReader& payload, std::uint32_t version) override;
    void WritePayload(ByteWriter& payload, std::uint32_t version) const override;
};

}  // namespace nebu
