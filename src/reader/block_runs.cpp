/*
 * Turns tables ordered by level into a list of runs per block, then cuts a requested stretch of
 * one block into positioned reads. Update has to run before Of or PlanBlockRuns can find anything.
 * Planning only opens files and records pieces; the reading itself is left to the caller, who
 * keeps `files` alive until it is done.
 */
#include "reader/block_runs.h"

#include <algorithm>
#include <string>

#include "format/archive_layout.h"
#include "foundation/file_ops.h"
#include "reader/level_delivery.h"

namespace nebu {

void RunStarts::Update(const ArchiveTables& tables) {
    if (built && levelCount == tables.levels.size() && blockCount == tables.blocks.size()) return;
    runs.assign(tables.blocks.size(), {});
    // The block's points of each level, in stored order, start after the
    // capacities the table gives the levels below it.
    std::uint64_t levelFirst = 0;
    // The finished level's capacity is added before `level` moves on: with capacities 100, 200 and
    // 400, the levels start at points 0, 100 and 300 of a block's sequence.
    for (std::uint32_t level = 0; level < tables.levels.size(); levelFirst += tables.levels[level].capacity, ++level) {
        const LevelRecord& record = tables.levels[level];
        std::uint64_t start = 0;  // points of the level before the block's run
        for (const std::uint32_t block : record.blockIndices) {
            // Blocks lie back to back within a level, so `start` sums the points before this one:
            // after blocks of 10 and 20 points, the third starts at 30 * kPointSize bytes. An
            // index outside the table counts as no points.
            const std::uint32_t points = block < tables.blocks.size() ? BlockPointsInLevel(tables, block, level) : 0;
            if (points > 0) {
                runs[block].push_back(BlockRun{level, points, levelFirst, start * kPointSize, record.offset + start * kPointSize});
            }
            start += points;
        }
    }
    levelCount = tables.levels.size();
    blockCount = tables.blocks.size();
    built = true;
}

const std::vector<BlockRun>& RunStarts::Of(std::uint32_t block) const {
    static const std::vector<BlockRun> none;
    return block < runs.size() ? runs[block] : none;
}

// On false, `pieces` and `files` may already hold entries for earlier runs, which cover only part
// of the stretch.
bool PlanBlockRuns(const ArchiveTables& tables, const RunStarts& runStarts, FileParameters& root, bool hyperLevels,
                   const std::wstring& levelFileBase, std::uint32_t block, Point* destination, std::uint64_t count,
                   std::uint64_t first, std::vector<ReadPiece>& pieces, OpenFiles& files, OpenFailure& failure) {
    const std::uint64_t end = first + count;
    std::uint64_t planned = 0;
    if (!hyperLevels) {
        // The duplicate the reads use stays open for this call while the
        // stream itself may be closed meanwhile (a move, a last close).
        files.push_back(root.overlappedStream.SharedDuplicate());
        if (!files.back()) return false;
    }
    const std::vector<BlockRun>& runs = runStarts.Of(block);
    pieces.reserve(pieces.size() + runs.size());
    for (const BlockRun& run : runs) {
        // Overlap of the stretch with the run. For first 50 and count 100, a run of 80 points
        // starting at 100 gives from 100 and to 150: 50 points, read from the run's start and
        // written to destination + 50.
        const std::uint64_t from = std::max(first, run.firstPoint);
        const std::uint64_t to = std::min(end, run.firstPoint + run.count);
        if (from >= to) continue;

        std::uint64_t offset = run.inArchive;
        if (hyperLevels) {
            // A level file of another length is not this level's.
            auto levelFile = std::make_shared<NEBUInFile>();
            if (!levelFile->Open(levelFileBase + std::to_wstring(run.level), true)) {
                failure = FailureOfSystemError(levelFile->OpenError());
                return false;
            }
            // A negative byteSize is compared as 0, so that the cast cannot turn it into a huge
            // length.
            if (LengthOfFile(levelFile->File()) !=
                static_cast<std::uint64_t>(std::max<std::int64_t>(tables.levels[run.level].byteSize, 0))) {
                failure = OpenFailure{OpenReason::Damaged, 0};
                return false;
            }
            files.push_back(std::move(levelFile));
            offset = run.inLevel;
        }
        offset += (from - run.firstPoint) * kPointSize;
        // The last file is the one to read: the shared duplicate for a single archive, or the
        // level file just opened.
        pieces.push_back(ReadPiece{files.back()->File(), offset, reinterpret_cast<char*>(destination + (from - first)),
                                   (to - from) * kPointSize});
        planned += to - from;
    }
    // Points that no run covers, such as those past the block's end, leave `planned` short of
    // `count`.
    return planned == count;
}

}  // namespace nebu
