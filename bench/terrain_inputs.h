// The benchmarks' synthetic terrain as `nebu build` inputs: a LAS 1.2 file
// of point format 2 (26-byte records, colours) and, when asked, a .pts20
// file (the library's 20-byte records, colours and normals) of the same
// points, written a million points at a time.
#pragma once

#include <nebuapi/nebuapi.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

namespace nebu::bench {

// A terrain of 1 km by 1 km, heights of a few tens of metres, in random
// order: coordinates in metres, colours by height, normals of the surface.
struct TerrainPoint {
    double x, y, z;
    std::uint8_t red, green, blue;
    float nx, ny, nz;
};

// The seed is fixed, so each new Terrain gives the same points in the same order with a given
// standard library. Next draws x, y and then the noise, and changing that order changes every
// point.
class Terrain {
public:
    TerrainPoint Next() {
        TerrainPoint p;
        p.x = coordinate(random);
        p.y = coordinate(random);
        const double sx = std::sin(p.x / 50.0);
        const double cy = std::cos(p.y / 70.0);
        // Heights stay within 4.95 to 35.05, so they are never negative; the unsigned 16-bit cast
        // of z in MakeTerrainInputs relies on this.
        p.z = 20.0 + 15.0 * sx * cy + noise(random);
        // Slopes of the smooth surface, without the noise. The normal is (-dzdx, -dzdy, 1) scaled
        // to unit length, so it always points upwards.
        const double dzdx = 15.0 / 50.0 * std::cos(p.x / 50.0) * cy;
        const double dzdy = -15.0 / 70.0 * sx * std::sin(p.y / 70.0);
        const double length = std::sqrt(dzdx * dzdx + dzdy * dzdy + 1.0);
        p.nx = static_cast<float>(-dzdx / length);
        p.ny = static_cast<float>(-dzdy / length);
        p.nz = static_cast<float>(1.0 / length);
        // A height of 20 gives shade 120 and green 135. The clamp keeps the cast in range should
        // the heights be changed.
        const auto shade = static_cast<std::uint8_t>(std::clamp(p.z * 6.0, 0.0, 255.0));
        p.red = shade;
        p.green = static_cast<std::uint8_t>(255 - shade);
        p.blue = static_cast<std::uint8_t>(p.x / 4.0);
        return p;
    }

private:
    std::mt19937 random{7};
    std::uniform_real_distribution<double> coordinate{0.0, 1000.0};
    std::uniform_real_distribution<double> noise{-0.05, 0.05};
};

namespace terrain_detail {

constexpr std::size_t kMakeChunk = 1'000'000;
constexpr std::uint16_t kLasHeaderBytes = 227;
constexpr std::uint16_t kLasRecordBytes = 26;
constexpr double kLasScale = 0.001;
// Only the header carries this offset: records store local coordinates, so a local x of 12.345 is
// stored as 12345 and read back as 500012.345.
constexpr double kLasOffset[3] = {500000.0, 4000000.0, 0.0};

template <class T>
void Store(unsigned char* at, T value) {
    // Copying bytes allows unaligned offsets such as 105. The width written is that of T, in the
    // host's byte order, while LAS fields are little-endian.
    std::memcpy(at, &value, sizeof value);
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace terrain_detail

// Writes `points` of the terrain to `las`, in a projected frame
// (millimetre steps), and, unless `pts20` is empty, to `pts20` in the
// terrain's own frame. False when a file cannot be written.
inline bool MakeTerrainInputs(const std::filesystem::path& las, const std::filesystem::path& pts20, std::size_t points) {
    using namespace terrain_detail;
    using Point = qkbase::tXYZPoint<float, qkbase::HNormalRGB>;
    File lasFile(std::fopen(las.string().c_str(), "wb"));
    File ptsFile(pts20.empty() ? nullptr : std::fopen(pts20.string().c_str(), "wb"));
    // A null ptsFile is an error only if a path was given; after this check it means that no
    // .pts20 file is wanted.
    if (!lasFile || (!pts20.empty() && !ptsFile)) return false;
    unsigned char header[kLasHeaderBytes] = {};
    // Zeros hold the header's place, since the bounds are known only after the last point.
    if (std::fwrite(header, 1, sizeof header, lasFile.get()) != sizeof header) return false;

    Terrain terrain;
    std::int32_t min[3] = {INT32_MAX, INT32_MAX, INT32_MAX};
    std::int32_t max[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
    std::vector<unsigned char> records(kMakeChunk * kLasRecordBytes);
    std::vector<Point> archivePoints(ptsFile ? kMakeChunk : 0);
    for (std::size_t first = 0; first < points; first += kMakeChunk) {
        // The last chunk may be short: 2,500,000 points go out as 1,000,000, 1,000,000 and
        // 500,000.
        const std::size_t count = std::min(kMakeChunk, points - first);
        for (std::size_t i = 0; i < count; ++i) {
            const TerrainPoint p = terrain.Next();
            unsigned char* record = records.data() + i * kLasRecordBytes;
            std::memset(record, 0, kLasRecordBytes);
            const double local[3] = {p.x, p.y, p.z};
            for (int axis = 0; axis < 3; ++axis) {
                const auto stored = static_cast<std::int32_t>(std::lround(local[axis] / kLasScale));
                Store(record + 4 * axis, stored);
                // Bounds are taken from the rounded integers, so the header matches exactly what
                // the records decode to.
                min[axis] = std::min(min[axis], stored);
                max[axis] = std::max(max[axis], stored);
            }
            Store<std::uint16_t>(record + 12, static_cast<std::uint16_t>(p.z * 1000.0));
            record[14] = 0x09;  // return 1 of 1
            record[15] = 2;     // ground
            // Multiplying by 257 spreads 8 bits over the full 16: 255 becomes 65535 and 120
            // becomes 30840.
            Store<std::uint16_t>(record + 20, static_cast<std::uint16_t>(p.red * 257));
            Store<std::uint16_t>(record + 22, static_cast<std::uint16_t>(p.green * 257));
            Store<std::uint16_t>(record + 24, static_cast<std::uint16_t>(p.blue * 257));
            if (!ptsFile) continue;
            Point& point = archivePoints[i];
            point = Point{static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z),
                          qkbase::HNormalRGB::FromColour(p.red, p.green, p.blue)};
            point.attribute.SetNormal(p.nx, p.ny, p.nz);
        }
        if (std::fwrite(records.data(), kLasRecordBytes, count, lasFile.get()) != count) return false;
        if (ptsFile && std::fwrite(archivePoints.data(), sizeof(Point), count, ptsFile.get()) != count) return false;
    }

    std::memcpy(header, "LASF", 4);
    header[24] = 1;  // version 1.2
    header[25] = 2;
    std::memcpy(header + 26, "nebuapi bench", 13);
    std::memcpy(header + 58, "tool_build_bench", 16);
    Store<std::uint16_t>(header + 94, kLasHeaderBytes);
    // Point data starts right after the header, as there are no variable length records.
    Store<std::uint32_t>(header + 96, kLasHeaderBytes);
    header[104] = 2;
    Store<std::uint16_t>(header + 105, kLasRecordBytes);
    // The field has 32 bits, so the point count must fit in them.
    Store<std::uint32_t>(header + 107, static_cast<std::uint32_t>(points));
    // First of the counts by return; every point is return 1, so it equals the total.
    Store<std::uint32_t>(header + 111, static_cast<std::uint32_t>(points));
    for (int axis = 0; axis < 3; ++axis) {
        Store(header + 131 + 8 * axis, kLasScale);
        Store(header + 155 + 8 * axis, kLasOffset[axis]);
        // LAS puts each axis's maximum before its minimum, hence the 16-byte stride.
        Store(header + 179 + 16 * axis, max[axis] * kLasScale + kLasOffset[axis]);
        Store(header + 187 + 16 * axis, min[axis] * kLasScale + kLasOffset[axis]);
    }
    if (std::fseek(lasFile.get(), 0, SEEK_SET) != 0 ||
        std::fwrite(header, 1, sizeof header, lasFile.get()) != sizeof header) {
        return false;
    }
    // Closing can still fail while flushing buffered bytes, and FileCloser drops that result, so
    // the files are released and closed here.
    return std::fclose(lasFile.release()) == 0 && (!ptsFile || std::fclose(ptsFile.release()) == 0);
}

}  // namespace nebu::bench
