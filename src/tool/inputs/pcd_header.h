// The header of a PCD file: its fields, the number of points and how the
// data after the DATA line is stored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "inputs/input_file.h"
#include "inputs/line_reader.h"

namespace nebutool {

struct PcdField {
    std::string name;
    char type = 'F';           // 'F' float, 'I' signed, 'U' unsigned integer
    unsigned size = 4;         // bytes of one value: 1, 2, 4 or 8
    std::uint64_t count = 1;   // values of the field in a point
    std::uint64_t offset = 0;  // of its first value in a point's record
};

enum class PcdData { Ascii, Binary, BinaryCompressed };

struct PcdHeader {
    std::vector<PcdField> fields;
    std::uint64_t points = 0;
    std::uint64_t recordSize = 0;  // bytes of one point, at most InputFile::kChunkBytes
    std::uint64_t valuesPerPoint = 0;
    PcdData data = PcdData::Ascii;
};

// Reads the header from the start of the file; after it the reader and the
// file stand at the first byte of the data. Throws InputError naming the
// line of a header it cannot use.
PcdHeader ReadPcdHeader(LineReader& lines, const InputFile& file);

// The value of the field at `bytes` (little-endian), as a double.
double DecodePcdValue(const unsigned char* bytes, const PcdField& field);

}  // namespace nebutool
