// Which levels of detail a set of requests needs.
//
// A block's points fill its levels in order, capacity(l) points per level
// below its last, so the points from `firstPoint` on lie in the levels whose
// cumulative capacity first exceeds `firstPoint`, up to the one that reaches
// `firstPoint + remaining`.
#pragma once

#include <cstdint>
#include <vector>

#include "format/archive_tables.h"
#include "reader/internal_request.h"

namespace nebu {

// Sets each live request's `minLevel` and `maxLevel` and returns the range
// over all of them in `first`..`last` (`first` is the number of levels when
// no request needs any). A request running past the last level reaches one
// beyond it, so that every level from its first on is visited.
void ComputeLevelRange(const std::vector<LevelRecord>& levels, std::vector<InternalRequest>& requests,
                       std::uint32_t& first, std::uint32_t& last);

// Requests whose range contains `level`.
std::uint32_t CountRequestsInLevel(const std::vector<InternalRequest>& requests, std::uint32_t level);

// The smallest level above `level` that a request still needs; `levelCount`
// when none does. At least level + 1.
std::uint32_t NextLevel(const std::vector<InternalRequest>& requests, std::uint32_t level, std::uint32_t levelCount);

}  // namespace nebu
