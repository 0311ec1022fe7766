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

// Where each block's run starts within each level, in points; built once
// per table and looked up by binary search.
class RunStarts {
public:
    // Builds the starts when `tables` is not the one they were built for.
    void Update(const ArchiveTables& tables);
    // The start of `block`'s run in `level`; the block must reach the level.
    std::uint64_t Of(const ArchiveTables& tables, std::uint32_t level, std::uint32_t block) const;

private:
    std::vector<std::vector<std::uint64_t>> starts;  // per level, aligned with its blockIndices
    std::size_t levelCount = 0;
    std::size_t blockCount = 0;
};

// The reads that copy `count` points of `block` from its point `first` on
// into `destination`: one piece per level the stretch reaches, from the
// archive through a duplicate of `root`'s overlapped stream for a
// single-file archive, or from the level files named after `levelFileBase`
// for a hyper-level one. The files the pieces read are kept open in `files`,
// so the reads may run once the caller has let go of the registry's and the
// root's locks, which it holds here. False when the stretch is not all in the
// archive or a file cannot be used; `failure` then says why a level file
// could not be used. Each level file is opened once, and its length checked
// on that open file.
bool PlanBlockRuns(const ArchiveTables& tables, const RunStarts& runStarts, FileParameters& root, bool hyperLevels,
                   const std::wstring& levelFileBase, std::uint32_t block, Point* destination, std::uint64_t count,
                   std::uint64_t first, std::vector<ReadPiece>& pieces, std::vector<std::unique_ptr<NEBUInFile>>& files,
                   OpenFailure& failure);

}  // namespace nebu
