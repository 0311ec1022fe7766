// The header of a PLY file: its format and its elements with their
// properties, read up to and including its "end_header" line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "inputs/byte_order.h"
#include "inputs/line_reader.h"

namespace nebutool {

enum class PlyType { Int8, UInt8, Int16, UInt16, Int32, UInt32, Float32, Float64 };

std::size_t SizeOf(PlyType type);
// The value of `type` at `bytes`, as a double (exact for every type but
// the 64-bit float's own rounding).
double Decode(const unsigned char* bytes, PlyType type, ByteOrder order);

struct PlyProperty {
    std::string name;
    PlyType type = PlyType::Float32;  // of the value, or of a list's items
    bool isList = false;
    PlyType countType = PlyType::UInt8;  // of a list's count
    std::uint64_t line = 0;              // of the header, for messages
};

struct PlyElement {
    std::string name;
    std::uint64_t count = 0;
    std::vector<PlyProperty> properties;

    bool HasLists() const;
    // The bytes of one instance when it has no lists.
    std::size_t FixedSize() const;
};

enum class PlyFormat { Ascii, BinaryLittleEndian, BinaryBigEndian };

struct PlyHeader {
    PlyFormat format = PlyFormat::Ascii;
    std::vector<PlyElement> elements;
};

// Reads the header from the start of the file; after it the reader and the
// file stand at the first byte of the data. Throws InputError naming the
// line of a header it cannot use.
PlyHeader ReadPlyHeader(LineReader& lines, const InputFile& file);

}  // namespace nebutool
