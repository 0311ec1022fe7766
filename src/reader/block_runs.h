// Reading a stretch of one block straight from its runs: a positioned read
// per level into the caller's memory, without the level loop, its buffers or
// its caches.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "format/archive_tables.h"
#include "foundation/open_failure.h"
#include "foundation/point_types.h"
#include "foundation/nebu_in_file.h"
#include "reader/file_parameters.h"
#include "reader/parallel_reads.h"

namespace nebu {

// One block's run in one level.
struct BlockRun {
    std::uint32_t level = 0;
    std::uint32_t count = 0;        // points
    std::uint64_t firstPoint = 0;   // the run's first point in the block's sequence
    std::uint64_t inLevel = 0;      // bytes from the level's start
    std::uint64_t inArchive = 0;    // bytes from the start of a single-file archive
};

// Every block's runs in level order, built once per table: a block's reads
// are planned from a few lines of memory, not from every level's records.
class RunStarts {
public:
    // Builds the runs when `tables` is not the one they were built for.
    void Update(const ArchiveTables& tables);
    // The runs of `block`; empty for a block the tables do not hold.
    const std::vector<BlockRun>& Of(std::uint32_t block) const;

private:
    std::vector<std::vector<BlockRun>> runs;  // per block
    std::size_t levelCount = 0;
    std::size_t blockCount = 0;
    bool built = false;
};

// The files a block's reads use, kept open until the reads are over.
using OpenFiles = std::vector<std::shared_ptr<const NEBUInFile>>;

// The reads that copy `count` points of `block` from its point `first` on
// into `destination`: one piece per level the stretch reaches, from the
// archive through the shared duplicate of `root`'s overlapped stream for a
// single-file archive, or from the level files named after `levelFileBase`
// for a hyper-level one. The files the pieces read are kept open in `files`,
// so the reads may run once the caller has let go of the registry's and the
// root's locks, which it holds here. False when the stretch is not all in the
// archive or a file cannot be used; `failure` then says why a level file
// could not be used. Each level file is opened once, and its length checked
// on that open file.
bool PlanBlockRuns(const ArchiveTables& tables, const RunStarts& runStarts, FileParameters& root, bool hyperLevels,
                   const std::wstring& levelFileBase, std::uint32_t block, Point* destination, std::uint64_t count,
                   std::uint64_t first, std::vector<ReadPiece>& pieces, OpenFiles& files, OpenFailure& failure);

}  // namespace nebu
