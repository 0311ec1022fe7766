// The block table: per block its point count, deepest level and box.
#pragma once

#include <nebuapi/bounding_box.h>

#include <cstdint>
#include <vector>

#include "foundation/io_header.h"

namespace nebu {

// One block, 64 bytes:
//   0  u32 pointCount      points of the block, all levels together
//   4  u32 lastLevel       deepest level holding points of the block
//   8  u32 lastLevelCount  points of the block in that level
//   12 u32 spare           written as 0
//   16 box                 six f64
struct BlocksInfoEntry {
    static constexpr std::uint32_t kEncodedSize = 64;

    std::uint32_t pointCount = 0;
    std::uint32_t lastLevel = 0;
    std::uint32_t lastLevelCount = 0;
    std::uint32_t spare = 0;
    qkbase::tBoundingBox<double> box;
};

class BlocksInfoHeader final : public qkbase::IOHeader_CRTP<BlocksInfoHeader> {
public:
    static constexpr std::uint64_t kTypeIdentifier = 0x8E5016D69C49D35F;
    static constexpr std::uint32_t kCurrentVersion = 100;
    static constexpr std::uint32_t kLowestVersionRead = 100;
    static constexpr std::uint32_t kVersionTable[] = {100, 3};

    std::uint32_t blockCount = 0;  // written as set, independent of blocks.size()
    std::vector<BlocksInfoEntry> blocks;
    std::uint64_t reserved = 0;

private:
    std::uint32_t PayloadSize(std::uint32_t version) const override;
    bool ReadPayload(ByteReader& payload, std::uint32_t version) override;
    void WritePayload(ByteWriter& payload, std::uint32_t version) const override;
};

}  // namespace nebu
