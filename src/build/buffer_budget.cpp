/*
 * Turns a share of physical memory into a whole number of points.
 */
#include "build/buffer_budget.h"

#include "format/archive_layout.h"
#include "foundation/platform.h"

#include <algorithm>

namespace nebu {

std::uint64_t BufferedPointsFor(std::uint64_t totalPhysicalMemory, double fraction) {
    constexpr std::uint64_t kMaxBufferBytes = std::uint64_t{8} << 30;
    const auto bytes = static_cast<std::uint64_t>(static_cast<double>(totalPhysicalMemory) * fraction);
    // At 20 bytes a point, 16 GiB with fraction 1.0 is capped to 8 GiB and gives 429,496,729
    // points, rounded down.
    return std::min(bytes, kMaxBufferBytes) / kPointSize;
}

std::uint64_t MaxBufferedPoints(double fraction) {
    static const std::uint64_t totalPhysicalMemory = SystemPlatform().TotalPhysicalMemory();
    return BufferedPointsFor(totalPhysicalMemory, fraction);
}

}  // namespace nebu
