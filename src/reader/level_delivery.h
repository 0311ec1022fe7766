// Reading the runs of requested blocks of a level, and handing a loaded level
// to the caller's callbacks.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/file_handle.h"
#include "reader/nebu_file_reader.h"

namespace nebu {

// The points of `block` in `level`.
std::uint32_t BlockPointsInLevel(const ArchiveTables& tables, std::uint32_t block, std::uint32_t level);

// Reads the runs of the blocks that requests need from `level` into `buffer`,
// each where a whole-level read would put it, as parallel positioned reads on
// the worker pool; consecutive needed blocks are read as one run. The blocks
// read are appended to `cacheList`. False when any run could not be read.
bool ReadLevelRuns(NEBUFileReaderV2& engine, std::uint32_t level, FileHandle handle, char* buffer,
                   std::vector<std::uint32_t>& cacheList, std::uint64_t levelOffset);

// The delivery task of a level: the start notification, then every served
// block's points through the callbacks, several blocks at once. Fill requests
// get their points copied first. `levelStart` is the level's first point in
// each block's sequence.
bool DeliverLevel(NEBUFileReaderV2& engine, std::uint32_t level, char* memory, std::uint64_t levelStart);

}  // namespace nebu
