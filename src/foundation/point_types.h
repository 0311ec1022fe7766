// The point records the library works with internally.
#pragma once

#include <cstdint>
#include <type_traits>

#include <nebuapi/point.h>

namespace nebu {

// The 20-byte point of the public interface and of the archive.
using Point = qkbase::tXYZPoint<float, qkbase::HNormalRGB>;

// A point's sequence number kept as two 32-bit halves, so that it needs no
// more than 4-byte alignment: a ranked point then takes 28 bytes instead of
// 32, and the trees that buffer ranked points move an eighth less memory.
// It converts to and from the number implicitly, so that it reads and is set
// like one.
class PackedRank {
public:
    PackedRank() = default;
    PackedRank(std::int64_t rank) { *this = rank; }
    PackedRank& operator=(std::int64_t rank) {
        const auto bits = static_cast<std::uint64_t>(rank);
        low = static_cast<std::uint32_t>(bits);
        high = static_cast<std::uint32_t>(bits >> 32);
        return *this;
    }
    operator std::int64_t() const {
        return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
    }

private:
    std::uint32_t low;
    std::uint32_t high;
};

// The scan stream writer's attribute: the host's attribute plus the point's
// sequence number. Ranked points never reach an archive.
struct HNormalRGBRank {
    qkbase::HNormalRGB attribute;
    PackedRank rank;
};

using RankedPoint = qkbase::tXYZPoint<float, HNormalRGBRank>;

static_assert(std::is_trivially_copyable<RankedPoint>::value, "ranked points are moved as raw bytes");

}  // namespace nebu
