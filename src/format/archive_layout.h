// Where an archive's points lie: how a block's points are spread over the
// levels of detail and how levels and headers are sized.
//
// Level l holds at most capacity(l) = min(256 * 2^l, 4096) points of each
// block. A block's points, in stored order, fill level 0, then level 1, and
// so on; the deepest level reached (`lastLevel`) holds the rest
// (`lastLevelCount`). A level's data are the runs of every block reaching
// it, in block order, padded with zeros to a multiple of 4096 bytes (at
// least 4096). The header area is a multiple of 65536 bytes, larger than the
// headers it holds.
#pragma once

#include <nebuapi/bounding_box.h>

#include <cstdint>

namespace nebu {

constexpr std::uint32_t kPointSize = 20;
constexpr std::uint32_t kLevelAlignment = 4096;
constexpr std::uint32_t kHeaderAreaAlignment = 65536;
constexpr std::uint32_t kFirstLevelCapacity = 256;
constexpr std::uint32_t kLargestLevelCapacity = 4096;

// The version of hyper-level archives, whose levels live in files named after
// the archive with the level number added (single-file archives are 300, the
// main header's current version).
constexpr std::uint32_t kHyperLevelVersion = 400;

constexpr std::uint32_t LevelCapacity(std::uint32_t level) {
    return level >= 4 ? kLargestLevelCapacity : kFirstLevelCapacity << level;
}

// Points of a block in the full levels below `level`: 0, 256, 768, 1792,
// 3840, then 4096 more per level.
constexpr std::uint64_t PointsBelowLevel(std::uint32_t level) {
    return level <= 4 ? (std::uint64_t{kFirstLevelCapacity} << level) - kFirstLevelCapacity
                      : 3840 + std::uint64_t{kLargestLevelCapacity} * (level - 4);
}

struct LevelSplit {
    std::uint32_t lastLevel;
    std::uint32_t lastLevelCount;
};

// The deepest level a block of `points` reaches and its points there; an
// empty block has level 0 with no points.
LevelSplit SplitBlock(std::uint64_t points);

// Points of a block with the given split in `level`.
std::uint32_t PointsInLevel(const LevelSplit& split, std::uint32_t level);

// Length of a level's data once padded.
std::uint64_t PaddedLevelBytes(std::uint64_t dataBytes);

// Size of the header area for headers of `headerBytes` bytes in all
// (computed in 32 bits, as stored).
std::uint32_t HeaderAreaSize(std::uint32_t headerBytes);

// The box of a block that holds no points; it drops out of box unions.
qkbase::tBoundingBox<double> EmptyBlockBox();

// The smallest box enclosing both.
qkbase::tBoundingBox<double> UnionOf(const qkbase::tBoundingBox<double>& a, const qkbase::tBoundingBox<double>& b);

}  // namespace nebu
