// Cuts blocks of points over levels of given capacities, as an archive whose
// level table stores those capacities lays them out, for tests that build
// archives byte by byte.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "foundation/point_types.h"

namespace nebu::test {

struct LevelRuns {
    struct Block {
        std::uint32_t pointCount;
        std::uint32_t lastLevel;
        std::uint32_t lastLevelCount;
    };
    std::vector<Block> blocks;
    std::vector<std::vector<Point>> levels;  // each level's runs, block after block
};

// Level l takes the next capacities[l] points of each block; a block's last
// level is the one its last point falls into (level 0 for an empty block).
// The capacities must hold every block's points.
inline LevelRuns CutOverLevels(const std::vector<std::vector<Point>>& blocks, const std::vector<std::uint32_t>& capacities) {
    LevelRuns runs;
    runs.levels.resize(capacities.size());
    for (const std::vector<Point>& points : blocks) {
        LevelRuns::Block block{static_cast<std::uint32_t>(points.size()), 0, 0};
        std::size_t taken = 0;
        for (std::uint32_t level = 0; level < capacities.size() && taken < points.size(); ++level) {
            const std::size_t count = std::min<std::size_t>(capacities[level], points.size() - taken);
            runs.levels[level].insert(runs.levels[level].end(), points.begin() + static_cast<std::ptrdiff_t>(taken),
                                      points.begin() + static_cast<std::ptrdiff_t>(taken + count));
            taken += count;
            block.lastLevel = level;
            block.lastLevelCount = static_cast<std::uint32_t>(count);
        }
        runs.blocks.push_back(block);
    }
    std::size_t used = 1;
    for (const LevelRuns::Block& block : runs.blocks) used = std::max<std::size_t>(used, block.lastLevel + 1);
    runs.levels.resize(used);
    return runs;
}

}  // namespace nebu::test
