#include "reader/block_runs.h"

#include <algorithm>
#include <string>

#include "format/archive_layout.h"
#include "foundation/file_ops.h"
#include "reader/level_delivery.h"

namespace nebu {

void RunStarts::Update(const ArchiveTables& tables) {
    if (levelCount == tables.levels.size() && blockCount == tables.blocks.size() && !starts.empty()) return;
    starts.assign(tables.levels.size(), {});
    for (std::uint32_t level = 0; level < tables.levels.size(); ++level) {
        std::uint64_t start = 0;
        for (const std::uint32_t block : tables.levels[level].blockIndices) {
            starts[level].push_back(start);
            start += BlockPointsInLevel(tables, block, level);
        }
    }
    levelCount = tables.levels.size();
    blockCount = tables.blocks.size();
}

std::uint64_t RunStarts::Of(const ArchiveTables& tables, std::uint32_t level, std::uint32_t block) const {
    const std::vector<std::uint32_t>& blocks = tables.levels[level].blockIndices;
    const auto found = std::lower_bound(blocks.begin(), blocks.end(), block);
    return starts[level][static_cast<std::size_t>(found - blocks.begin())];
}

bool PlanBlockRuns(const ArchiveTables& tables, const RunStarts& runStarts, FileParameters& root, bool hyperLevels,
                   const std::wstring& levelFileBase, std::uint32_t block, Point* destination, std::uint64_t count,
                   std::uint64_t first, std::vector<ReadPiece>& pieces, std::vector<std::unique_ptr<NEBUInFile>>& files,
                   OpenFailure& failure) {
    const BlockRecord& record = tables.blocks[block];
    const std::uint64_t end = first + count;
    std::uint64_t planned = 0;
    if (!hyperLevels) {
        // A duplicate of the stream the reads use stays this call's while
        // the stream itself may be closed meanwhile (a move, a last close).
        files.push_back(std::make_unique<NEBUInFile>());
        if (!files.back()->OpenSameFile(root.overlappedStream)) return false;
    }
    // The block's points of each level, in stored order, start after the
    // capacities the table gives the levels below it.
    std::uint64_t levelFirst = 0;
    for (std::uint32_t level = 0; level <= record.lastLevel && level < tables.levels.size();
         levelFirst += tables.levels[level].capacity, ++level) {
        const std::uint64_t levelEnd = levelFirst + BlockPointsInLevel(tables, block, level);
        const std::uint64_t from = std::max(first, levelFirst);
        const std::uint64_t to = std::min(end, levelEnd);
        if (from >= to) continue;

        std::uint64_t offset = tables.levels[level].offset;
        if (hyperLevels) {
            // A level file of another length is not this level's.
            files.push_back(std::make_unique<NEBUInFile>());
            NEBUInFile& levelFile = *files.back();
            if (!levelFile.Open(levelFileBase + std::to_wstring(level), true)) {
                failure = FailureOfSystemError(levelFile.OpenError());
                return false;
            }
            if (LengthOfFile(levelFile.File()) !=
                static_cast<std::uint64_t>(std::max<std::int64_t>(tables.levels[level].byteSize, 0))) {
                failure = OpenFailure{OpenReason::Damaged, 0};
                return false;
            }
            offset = 0;
        }
        offset += (runStarts.Of(tables, level, block) + (from - levelFirst)) * kPointSize;
        pieces.push_back(ReadPiece{files.back()->File(), offset, reinterpret_cast<char*>(destination + (from - first)),
                                   (to - from) * kPointSize});
        planned += to - from;
    }
    return planned == count;
}

}  // namespace nebu
