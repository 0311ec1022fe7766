// Copies into memory that the copying thread will not read again soon, such
// as a host's destination for many megabytes of points.
#pragma once

#include <cstddef>

namespace nebu {

// Copies `bytes` from `from` to `to` (not overlapping). Large copies store
// past the caches where the processor can: the destination's old contents
// are not read in first, and the caches keep what the other threads use. The
// copy is complete and visible to other threads, once they synchronise with
// the caller, when the call returns.
void CopyPastCaches(void* to, const void* from, std::size_t bytes);

}  // namespace nebu
