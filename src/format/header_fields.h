// Building blocks shared by the archive headers: the version tables that say
// which fields a version carries, and the encodings of texts and boxes.
//
// Texts are a u32 count of UTF-16 code units followed by the units; boxes
// are six f64 (min x, y, z, max x, y, z). Decoders check every count against
// the bytes left in the payload before they allocate anything for it.
#pragma once

#include <nebuapi/bounding_box.h>
#include <nebuapi/exceptions.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/byte_codec.h"
#include "foundation/wide_text.h"

namespace nebu {

using Box = qkbase::tBoundingBox<double>;

constexpr std::uint32_t kBoxBytes = 48;

// A version table is a flat array: version, field count, version, count, ...
// The version is looked for as a value from the start; the first match
// counts only when it sits at a version position.
template <std::size_t N>
std::optional<std::uint32_t> FieldCount(const std::uint32_t (&table)[N], std::uint32_t version) {
    for (std::size_t i = 0; i < N; ++i) {
        if (table[i] != version) continue;
        if (i % 2 != 0 || i + 1 >= N) return std::nullopt;
        return table[i + 1];
    }
    return std::nullopt;
}

// How many fields of its list `Header` carries in `version`; 0 for a version
// not in its table.
template <class Header>
std::uint32_t PresentFields(std::uint32_t version) {
    return FieldCount(Header::kVersionTable, version).value_or(0);
}

// Refuses to decode a header written before the first version readable.
inline void RequireReadableVersion(std::uint32_t version, std::uint32_t lowestReadable) {
    if (version < lowestReadable) throw qkbase::QKHeaderReadingException("Unsupported Header version");
}

inline std::uint32_t TextBytes(const std::wstring& text) {
    return static_cast<std::uint32_t>(4 + 2 * WideToUtf16(text).size());
}

inline void WriteText(ByteWriter& out, const std::wstring& text) {
    const std::u16string units = WideToUtf16(text);
    out.U32(static_cast<std::uint32_t>(units.size()));
    for (char16_t unit : units) out.U16(unit);
}

inline bool ReadText(ByteReader& in, std::wstring& text) {
    std::uint32_t count = 0;
    if (!in.U32(count) || count > in.Remaining() / 2) return false;
    std::u16string units(count, u'\0');
    for (char16_t& unit : units) {
        std::uint16_t value = 0;
        in.U16(value);
        unit = value;
    }
    text = Utf16ToWide(units);
    return true;
}

inline void WriteBox(ByteWriter& out, const Box& box) {
    for (double value : {box.minX, box.minY, box.minZ, box.maxX, box.maxY, box.maxZ}) out.F64(value);
}

inline bool ReadBox(ByteReader& in, Box& box) {
    if (in.Remaining() < kBoxBytes) return false;
    for (double* value : {&box.minX, &box.minY, &box.minZ, &box.maxX, &box.maxY, &box.maxZ}) in.F64(*value);
    return true;
}

// Whether `count` elements of at least `elementBytes` each can still follow.
inline bool TableFits(const ByteReader& in, std::uint32_t count, std::size_t elementBytes) {
    return count <= in.Remaining() / elementBytes;
}

}  // namespace nebu
