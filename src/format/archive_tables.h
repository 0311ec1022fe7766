// The working tables of an archive, kept by the writer engine while it
// writes and by every reader's description of an open archive.
#pragma once

#include <nebuapi/bounding_box.h>

#include <array>
#include <cstdint>
#include <vector>

namespace nebu {

struct LevelRecord {
    std::uint32_t capacity = 0;   // points per block in the level
    std::int64_t byteSize = -1;   // padded length of the level's data; -1 until headers are written
    std::uint64_t offset = 0;     // start of the level's data (0 in a level file)
    std::uint32_t firstPoint = 0; // capacity of all lower levels together
    std::uint64_t cacheWord = 0;  // reader's use
    std::vector<std::uint32_t> cacheList;     // reader's use
    std::vector<std::uint64_t> cachePlaces;   // reader's use, beside cacheList
    std::vector<std::uint32_t> blockIndices;  // blocks present in the level, rebuilt by readers

    // Forgets what a reader held of the level in memory.
    void ForgetCache() {
        cacheWord = 0;
        cacheList.clear();
        cachePlaces.clear();
    }
};

// Note the order: the count comes before the level here, after it on disk.
struct BlockRecord {
    std::uint32_t pointCount = 0;
    std::uint32_t lastLevelCount = 0;
    std::uint32_t lastLevel = 0;
    qkbase::tBoundingBox<double> box;
};

struct ArchiveTables {
    std::vector<LevelRecord> levels;
    std::vector<BlockRecord> blocks;
    std::uint64_t pointCount = 0;
    std::uint32_t maxCapacity = 0;
    std::uint64_t maxLevelBytes = 0;
    std::uint32_t pointSize = 0;
    qkbase::tBoundingBox<double> boundingBox;
    bool legacyTrailerValid = false;
    std::array<std::uint8_t, 16> legacyTrailer{};
};

}  // namespace nebu
