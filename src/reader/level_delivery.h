// Handing the runs of a loaded level to the caller's callbacks.
#pragma once

#include <cstdint>

#include "reader/level_slot.h"
#include "reader/nebu_file_reader.h"

namespace nebu {

// The points of `block` in `level`.
std::uint32_t BlockPointsInLevel(const ArchiveTables& tables, std::uint32_t block, std::uint32_t level);

// Whether `level` holds points that the request of `block` still needs, as
// far as its level range and what it has been served tell.
bool BlockWanted(const NEBUFileReaderV2& engine, std::uint32_t block, std::uint32_t level);

// Serves the blocks of the spans [first, last) of `level`, held at `memory`
// (a span's position from there): each block whose request wants points of
// the level gets them through its callback, once, and its request moves on
// by them. Fill requests get their points copied first, but for runs read
// ahead into their places in the destinations already. `levelStart` is the
// level's first point in each block's sequence. Spans of different blocks
// may be served on several threads at once.
void DeliverSpans(NEBUFileReaderV2& engine, std::uint32_t level, const char* memory, std::uint64_t levelStart,
                  const BlockSpan* first, const BlockSpan* last);

}  // namespace nebu
