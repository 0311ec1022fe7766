// What the input readers' tests share: building files byte by byte and the
// points they should give, reading a file whole through OpenPointSource,
// comparing points field by field, and the message of the error an action
// throws.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "point_source.h"

namespace nebutool::test {

// Puts the bytes of `value`, as the machine holds them (little-endian
// here), at `offset` of `bytes`, or after its end.
template <class T>
void Set(std::string& bytes, std::size_t offset, T value) {
    std::memcpy(&bytes[offset], &value, sizeof(T));
}

template <class T>
void Append(std::string& bytes, T value) {
    bytes.resize(bytes.size() + sizeof(T));
    Set(bytes, bytes.size() - sizeof(T), value);
}

inline SourcePoint Point(double x, double y, double z) {
    SourcePoint point;
    point.x = x;
    point.y = y;
    point.z = z;
    return point;
}

inline SourcePoint WithColour(SourcePoint point, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    point.red = r;
    point.green = g;
    point.blue = b;
    point.hasColour = true;
    return point;
}

inline auto Fields(const SourcePoint& p) {
    return std::make_tuple(p.x, p.y, p.z, p.red, p.green, p.blue, p.hasColour, p.nx, p.ny, p.nz, p.hasNormal,
                           p.intensity, p.hasIntensity);
}

// Every point of the file, `max` per Read.
inline std::vector<SourcePoint> ReadAll(const std::string& path, std::size_t max = 1000) {
    std::vector<SourcePoint> points;
    auto source = OpenPointSource(path);
    while (source->Read(points, max) > 0) {
    }
    return points;
}

inline void ExpectPoints(const std::vector<SourcePoint>& actual, const std::vector<SourcePoint>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_EQ(Fields(actual[i]), Fields(expected[i])) << "point " << i;
}

// The InputError's message, or "no error".
inline std::string ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const InputError& error) {
        return error.what();
    }
    return "no error";
}

}  // namespace nebutool::test
