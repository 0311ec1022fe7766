// Files of raw 20-byte point records (x, y, z as little-endian float32, then
// red, green, blue, reserved and the two little-endian int16 normal fields),
// as the Python tests and benchmark hand points to their C++ counterparts.
// Decoded field by field, never by casting the bytes.
#pragma once

#include <nebuapi/point.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace nebu::test {

constexpr std::size_t kPointRecordBytes = 20;

inline qkbase::tXYZPoint<float, qkbase::HNormalRGB> DecodePointRecord(const unsigned char* record) {
    const auto u32 = [](const unsigned char* b) {
        return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
               static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    };
    const auto f32 = [&](const unsigned char* b) {
        const std::uint32_t bits = u32(b);
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    };
    const auto i16 = [](const unsigned char* b) {
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(b[0] | b[1] << 8));
    };
    qkbase::tXYZPoint<float, qkbase::HNormalRGB> point{};
    point.x = f32(record);
    point.y = f32(record + 4);
    point.z = f32(record + 8);
    point.attribute.red = record[12];
    point.attribute.green = record[13];
    point.attribute.blue = record[14];
    point.attribute.reserved = record[15];
    point.attribute.normalU = i16(record + 16);
    point.attribute.normalV = i16(record + 18);
    return point;
}

// False when the file cannot be read or is not whole records.
inline bool ReadPointRecords(const char* path, std::vector<qkbase::tXYZPoint<float, qkbase::HNormalRGB>>& points) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() % kPointRecordBytes != 0) return false;
    points.clear();
    points.reserve(bytes.size() / kPointRecordBytes);
    for (std::size_t offset = 0; offset < bytes.size(); offset += kPointRecordBytes) {
        points.push_back(DecodePointRecord(bytes.data() + offset));
    }
    return true;
}

}  // namespace nebu::test
