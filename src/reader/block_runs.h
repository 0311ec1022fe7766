// Reading a stretch of one block straight from its runs: a positioned read
// per level into the caller's memory, without the level loop, its buffers or
// its caches.
#pragma once

#include <cstdint>
#include <vector>

#include "format/archive_tables.h"
#include "foundation/open_failure.h"
#include "foundation/point_types.h"
#include "reader/file_parameters.h"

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

// Copies `count` points of `block` from its point `first` on into
// `destination`, reading the archive through `root` (its overlapped stream
// for a single-file archive, the level files named after `levelFileBase`
// for a hyper-level one). The caller holds the registry's and the root's
// locks. False when the stretch is not all in the archive or a read fails;
// `failure` then says why a level file could not be used. Each level file
// is opened once, and its length checked on that open file.
bool ReadBlockRuns(const ArchiveTables& tables, const RunStarts& runStarts, FileParameters& root, bool hyperLevels,
                   const std::wstring& levelFileBase, std::uint32_t block, Point* destination, std::uint64_t count,
                   std::uint64_t first, OpenFailure& failure);

}  // namespace nebu
