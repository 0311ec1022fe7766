// How many points the writer may hold in memory before it must spill them.
#pragma once

#include <cstdint>

namespace nebu {

// Points that fit in `fraction` of `totalPhysicalMemory` bytes, the bytes
// capped at 8 GiB.
std::uint64_t BufferedPointsFor(std::uint64_t totalPhysicalMemory, double fraction);

// BufferedPointsFor this machine's physical memory, which is asked for once
// per process.
std::uint64_t MaxBufferedPoints(double fraction);

}  // namespace nebu
