// A uniformly random shuffle of a large block on the compute threads, for
// blocks whose order need not be reproducible.
#pragma once

#include <cstdint>

#include "foundation/point_types.h"

namespace nebu {

// Shuffles the points into a uniformly random order. Large blocks are dealt
// into buckets by independent uniform draws, each bucket is shuffled on a
// thread of its own and the buckets are laid end to end: every order is as
// likely as with one Fisher-Yates pass. Small blocks, or one compute thread,
// take the single pass.
void ShuffleRandomly(Point* points, std::uint32_t count);

}  // namespace nebu
