// Points as hosts hand them to the library and as archives store them.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

namespace qkbase {

// Packed colour and normal of one point, 8 bytes. The library copies it as
// one opaque unit and never looks inside; the layout below is for hosts.
//
//   byte 0..2  red, green, blue
//   byte 3     reserved, 0
//   byte 4..7  the unit normal as two signed 16-bit octahedral coordinates
//              (u then v, each scaled by 32767, in the machine's byte order)
//
// Octahedral coordinates map the unit sphere onto the square [-1, 1]^2: the
// upper half projects straight down onto the diamond |u| + |v| <= 1, the
// lower half folds out into the corners. (0, 0) is the normal (0, 0, 1).
struct HNormalRGB {
    std::uint8_t red;
    std::uint8_t green;
    std::uint8_t blue;
    std::uint8_t reserved;
    std::int16_t normalU;
    std::int16_t normalV;

    static HNormalRGB FromColour(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        return HNormalRGB{r, g, b, 0, 0, 0};
    }

    // Stores the direction of (nx, ny, nz); a zero vector stores (0, 0, 1).
    void SetNormal(float nx, float ny, float nz) {
        const float l1 = std::fabs(nx) + std::fabs(ny) + std::fabs(nz);
        float u = 0.0f;
        float v = 0.0f;
        if (l1 > 0.0f) {
            u = nx / l1;
            v = ny / l1;
            if (nz < 0.0f) {
                const float foldedU = (1.0f - std::fabs(v)) * (u < 0.0f ? -1.0f : 1.0f);
                const float foldedV = (1.0f - std::fabs(u)) * (v < 0.0f ? -1.0f : 1.0f);
                u = foldedU;
                v = foldedV;
            }
        }
        normalU = static_cast<std::int16_t>(std::lround(u * 32767.0f));
        normalV = static_cast<std::int16_t>(std::lround(v * 32767.0f));
    }

    // The stored normal as a unit vector.
    void GetNormal(float& nx, float& ny, float& nz) const {
        float u = static_cast<float>(normalU) / 32767.0f;
        float v = static_cast<float>(normalV) / 32767.0f;
        const float z = 1.0f - std::fabs(u) - std::fabs(v);
        if (z < 0.0f) {
            const float unfoldedU = (1.0f - std::fabs(v)) * (u < 0.0f ? -1.0f : 1.0f);
            const float unfoldedV = (1.0f - std::fabs(u)) * (v < 0.0f ? -1.0f : 1.0f);
            u = unfoldedU;
            v = unfoldedV;
        }
        const float length = std::sqrt(u * u + v * v + z * z);
        nx = u / length;
        ny = v / length;
        nz = z / length;
    }
};

static_assert(sizeof(HNormalRGB) == 8, "HNormalRGB is stored as 8 bytes");
static_assert(std::is_trivially_copyable<HNormalRGB>::value, "HNormalRGB is copied as raw bytes");
static_assert(std::is_standard_layout<HNormalRGB>::value, "HNormalRGB has one fixed layout");

// A point: three coordinates and one attribute copied as a whole.
template <class T, class A>
struct tXYZPoint {
    T x, y, z;
    A attribute;
};

// tXYZPoint<float, HNormalRGB> is the point of the public interface and of the
// archive: 20 bytes with no gap, so buffers move between memory and file
// without conversion.
static_assert(sizeof(tXYZPoint<float, HNormalRGB>) == 20, "archive points are 20-byte records");
static_assert(std::is_trivially_copyable<tXYZPoint<float, HNormalRGB>>::value,
              "points are copied as raw bytes");

}  // namespace qkbase
