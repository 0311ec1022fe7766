// LAS files built byte by byte for the tests: a header of LAS 1.0 to 1.4,
// variable-length records, and points of any point format, with extra
// bytes where asked.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tool/input_checks.h"

namespace nebutool::test {

// Coordinates are the raw integers of the record, before scale and offset. Colours default to 0,
// so a test of a format without colour can leave them out.
struct LasPoint {
    std::int32_t x, y, z;
    std::uint16_t intensity;
    std::uint16_t red = 0, green = 0, blue = 0;
};

// The format indexes the two tables below and must be 0 to 10. Formats from 6 up need minor 4,
// since BuildLas writes their point count in the 1.4 part of the header alone.
struct LasLayout {
    unsigned minor;
    unsigned format;
    std::uint16_t extraBytes = 0;
};

// Where each point format has its colour, and its bytes.
inline constexpr std::uint16_t kColourAt[] = {0, 0, 20, 28, 0, 28, 0, 30, 30, 0, 30};
// Both tables are indexed by point format. A colour position of 0 means no colour, as byte 0
// belongs to x. Format 7 has 36 bytes, with its colour in the last six, from byte 30.
inline constexpr std::uint16_t kRecordBytes[] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};

// The head is 54 bytes, or 60 when extended, because the length field grows from 2 bytes to 8. The
// user name may have at most 16 characters, and the body of a plain record at most 65535 bytes, or
// its length would be cut.
inline std::string Vlr(const std::string& user, std::uint16_t id, const std::string& body, bool extended = false) {
    std::string record(2, '\0');
    record += user + std::string(16 - user.size(), '\0');
    Append<std::uint16_t>(record, id);
    if (extended) {
        Append<std::uint64_t>(record, body.size());
    } else {
        Append<std::uint16_t>(record, static_cast<std::uint16_t>(body.size()));
    }
    return record + std::string(32, 'd') + body;
}

// Four words of head, the last being the number of keys, then four words for each key. The 0 and 1
// between id and value say that the single value stands in the entry itself.
inline std::string GeoKeys(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& keys) {
    std::string body;
    for (const std::uint16_t value : {1, 1, 0}) Append<std::uint16_t>(body, value);
    Append<std::uint16_t>(body, static_cast<std::uint16_t>(keys.size()));
    for (const auto& [id, value] : keys) {
        for (const std::uint16_t word : {id, std::uint16_t{0}, std::uint16_t{1}, value}) {
            Append<std::uint16_t>(body, word);
        }
    }
    return body;
}

// Scale 0.25 and offsets 1000, 2000, 0; the bounds of the points.
inline std::string BuildLas(const LasLayout& layout, const std::vector<LasPoint>& points, const std::string& vlrs = "",
                     std::uint32_t vlrCount = 0, const std::string& evlrs = "", std::uint32_t evlrCount = 0) {
    const std::uint16_t headerSize = layout.minor <= 2 ? 227 : layout.minor == 3 ? 235 : 375;
    const auto recordLength = static_cast<std::uint16_t>(kRecordBytes[layout.format] + layout.extraBytes);
    std::string las(headerSize, '\0');
    std::memcpy(&las[0], "LASF", 4);
    las[24] = 1;
    las[25] = static_cast<char>(layout.minor);
    Set<std::uint16_t>(las, 94, headerSize);
    // Points follow the variable-length records directly. The caller's vlrCount has to match what
    // vlrs holds, as it is written unchecked.
    Set<std::uint32_t>(las, 96, static_cast<std::uint32_t>(headerSize + vlrs.size()));
    Set<std::uint32_t>(las, 100, vlrCount);
    las[104] = static_cast<char>(layout.format);
    Set<std::uint16_t>(las, 105, recordLength);
    // Formats from 6 up leave this 32-bit count at 0 and give the number at byte 247.
    Set<std::uint32_t>(las, 107, layout.format >= 6 ? 0 : static_cast<std::uint32_t>(points.size()));
    const double scale = 0.25;
    const double offsets[3] = {1000, 2000, 0};
    double lows[3] = {1e300, 1e300, 1e300}, highs[3] = {-1e300, -1e300, -1e300};
    for (const LasPoint& point : points) {
        const std::int32_t values[3] = {point.x, point.y, point.z};
        for (int axis = 0; axis < 3; ++axis) {
            lows[axis] = std::min(lows[axis], values[axis] * scale + offsets[axis]);
            highs[axis] = std::max(highs[axis], values[axis] * scale + offsets[axis]);
        }
    }
    for (int axis = 0; axis < 3; ++axis) {
        Set<double>(las, 131 + 8 * axis, scale);
        Set<double>(las, 155 + 8 * axis, offsets[axis]);
        // Each axis stores its high before its low, so the pairs are 16 bytes apart: X at 179 and
        // 187, Y at 195 and 203. Without points the starting values of 1e300 must not reach the
        // file.
        Set<double>(las, 179 + 16 * axis, points.empty() ? 0 : highs[axis]);
        Set<double>(las, 187 + 16 * axis, points.empty() ? 0 : lows[axis]);
    }
    if (layout.minor >= 4) {
        // Extended records start where the points end. The position is written even when their
        // count is 0, so a test can raise the count alone.
        Set<std::uint64_t>(las, 235, headerSize + vlrs.size() + std::uint64_t{recordLength} * points.size());
        Set<std::uint32_t>(las, 243, evlrCount);
        Set<std::uint64_t>(las, 247, points.size());
    }
    las += vlrs;
    for (const LasPoint& point : points) {
        // What the reader does not read is filled with 0x5A, which it would show.
        std::string record(recordLength, '\x5A');
        // Set writes as many bytes as the field's type has, so the types in LasPoint are part of
        // the layout: 4 for a coordinate, 2 for intensity and each colour.
        Set(record, 0, point.x);
        Set(record, 4, point.y);
        Set(record, 8, point.z);
        Set(record, 12, point.intensity);
        if (kColourAt[layout.format] != 0) {
            Set(record, kColourAt[layout.format], point.red);
            Set(record, kColourAt[layout.format] + 2, point.green);
            Set(record, kColourAt[layout.format] + 4, point.blue);
        }
        las += record;
    }
    return las + evlrs;
}

}  // namespace nebutool::test
