// The point records the library works with internally.
#pragma once

#include <cstdint>
#include <type_traits>

#include <nebuapi/point.h>

namespace nebu {

// The 20-byte point of the public interface and of the archive.
using Point = qkbase::tXYZPoint<float, qkbase::HNormalRGB>;

// The scan stream writer's attribute: the host's attribute plus the point's
// sequence number. Ranked points never reach an archive.
struct HNormalRGBRank {
    qkbase::HNormalRGB attribute;
    std::int64_t rank;
};

using RankedPoint = qkbase::tXYZPoint<float, HNormalRGBRank>;

static_assert(std::is_trivially_copyable<RankedPoint>::value, "ranked points are moved as raw bytes");

}  // namespace nebu
